#pragma once
// Cross-origin rules of the gateway: two exact origins ("http://localhost" and
// the desktop shell's), methods GET and POST, request headers authorization,
// content-type and accept; no credentials, no max-age, no exposed headers.
// Every response varies on origin and the two preflight request headers.

#include "gateway/body/response_body.h"
#include "http/http_types.h"

namespace velmora::gateway {

// Whether `origin` is one of the two allowed origins (whole-string compare).
bool is_allowed_origin(std::string_view origin);

// The answer to any OPTIONS request: 200, empty body, the allowed methods and
// headers, and the origin when allowed.
Response cors_preflight_reply(const http::Headers& request_headers);

// Sets `vary` and, for an allowed origin, `access-control-allow-origin`, each
// exactly once (any earlier value of either is replaced). Every reply passes
// here once more on its way out.
void apply_cors_headers(const http::Headers& request_headers, Response& response);

}  // namespace velmora::gateway
