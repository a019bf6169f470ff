/*
 * Meters each item read from an upstream body by updating the request's record, then hands it on.
 */
#include "gateway/body/body_metering.h"

#include <mutex>

#include "gateway/usage/usage_tracker.h"

namespace velmora::gateway {

UpstreamItem track_body_chunk(RequestRecord& record, UpstreamItem item) {
  if (item.ok()) {
    // The first dereference opens the Result, the second the optional, which is empty at the end.
    if (item->has_value()) record.observe_bytes(**item);
  } else if (item.error().kind != ErrorKind::cancelled) {
    record.set_error(std::string(kUpstreamInterruptedError));
  }
  return item;
}

boost::asio::awaitable<UpstreamItem> poll_metered_body(ResponseBody& upstream, RequestRecord& record) {
  co_return track_body_chunk(record, co_await upstream.next());
}

}  // namespace velmora::gateway
