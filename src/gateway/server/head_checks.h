#pragma once
// Internal to this folder: the checks a request head passes before anything
// reads it, and the routing of a checked request to its handler.

#include <cstdint>
#include <optional>
#include <string>

#include "gateway/body/response_body.h"
#include "http/http_types.h"

namespace velmora::gateway {

// The refusal of a head the gateway will not look at (the connection closes
// after it): 403 unless exactly one Host names this gateway on `port` (a page
// using DNS rebinding sends its own), 400 for a header value holding a control
// byte. None when the head passes.
std::optional<Response> refuse_head(const http::Headers& headers, std::uint16_t port);

}  // namespace velmora::gateway
