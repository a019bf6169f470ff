/*
 * Gathers a body's chunks into one string, giving up on an error or on too many bytes.
 */
#include "gateway/body/collect_body.h"

#include <optional>
#include <utility>

namespace velmora::gateway {

boost::asio::awaitable<Result<std::string>> collect_body(ResponseBody& body, std::size_t limit) {
  std::string bytes;
  for (;;) {
    Result<std::optional<std::string>> item = co_await body.next();
    if (!item.ok()) co_return item.error();
    if (!item->has_value()) co_return std::move(bytes);
    // bytes never exceeds limit, so the subtraction cannot wrap; adding the two sizes could.
    if ((*item)->size() > limit - bytes.size()) {
      co_return make_error("Response body exceeds the collection limit");
    }
    bytes += **item;
  }
}

}  // namespace velmora::gateway
