#pragma once
// Reading a whole reply body into memory, for handlers that convert a reply
// after it has ended.

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "gateway/body/response_body.h"

namespace velmora::gateway {

// Pulls `body` to its end, at most `limit` bytes (exactly `limit` is accepted).
// Fails with the body's own error, or "Response body exceeds the collection
// limit" as soon as the bytes would pass `limit`.
boost::asio::awaitable<Result<std::string>> collect_body(ResponseBody& body, std::size_t limit);

}  // namespace velmora::gateway
