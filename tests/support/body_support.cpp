/*
 * Plays a script of body items in order and collects what a body yields, with an empty optional,
 * not an empty chunk, marking the end.
 */
#include "support/body_support.h"

namespace velmora::gateway::test_support {

boost::asio::awaitable<Result<std::optional<std::string>>> ScriptedBody::next() {
  if (items_.empty()) {
    ++log_->asks_after_end;
    co_return std::optional<std::string>();
  }
  Result<std::optional<std::string>> item = std::move(items_.front());
  items_.pop_front();
  co_return item;
}

boost::asio::awaitable<Drained> drain(ResponseBody& body) {
  Drained out;
  for (;;) {
    Result<std::optional<std::string>> item = co_await body.next();
    if (!item.ok()) {
      // Chunks read before the error stay in the result.
      out.error = item.error();
      co_return out;
    }
    if (!item->has_value()) co_return out;
    out.chunks.push_back(std::move(**item));
  }
}

}  // namespace velmora::gateway::test_support
