#pragma once
// Whole-body exchanges for the diagnostic callers (speed tests, provider tests,
// decision-service tests): send one request and collect its body up to a limit.
// Built on HttpClient; the gateway's streaming paths use Transfer directly.

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "http/http_client.h"

namespace velmora::http {

struct CollectedResponse {
  ResponseHead head;
  std::string body;  // what arrived, at most the limit
  // Set when the body did not end normally: a read error or timeout (curl's
  // text), or a body longer than the limit (`too_large` set as well).
  std::optional<Error> body_error;
  bool too_large = false;
};

// Sends `request` and reads its body while it stays within `max_body_bytes`.
// Error: no response head (the request was refused by check_request, the
// connection failed, or request.total_timeout passed first).
boost::asio::awaitable<Result<CollectedResponse>> collect(HttpClient& client, Request request,
                                                          std::size_t max_body_bytes);

// The same on a private event loop, blocking the calling thread; `total_deadline`
// bounds the whole exchange (it replaces request.total_timeout). Never call it
// from a thread that runs an Asio event loop serving other work.
Result<CollectedResponse> fetch_blocking(HttpClient& client, Request request, std::size_t max_body_bytes,
                                         std::chrono::milliseconds total_deadline);

}  // namespace velmora::http
