#pragma once
// Cross-origin rules of the gateway: two exact origins ("http://localhost" and
// the desktop shell page's, "http://127.0.0.1:{bridge port}"), methods GET and POST, request headers authorization,
// content-type and accept; no credentials, no max-age, no exposed headers.
// Every response varies on origin and the two preflight request headers.

#include "gateway/body/response_body.h"
#include "http/http_types.h"

namespace velmora::gateway {

// Whether `origin` is "http://localhost" or `shell_origin` (whole-string
// compares; an empty `shell_origin` allows nothing more).
bool is_allowed_origin(std::string_view origin, std::string_view shell_origin);

// The answer to any OPTIONS request: 200, empty body, the allowed methods and
// headers, and the origin when allowed.
Response cors_preflight_reply(const http::Headers& request_headers, std::string_view shell_origin);

// Sets `vary` and, for an allowed origin, `access-control-allow-origin`, each
// exactly once (any earlier value of either is replaced). Every reply passes
// here once more on its way out.
void apply_cors_headers(const http::Headers& request_headers, Response& response, std::string_view shell_origin);

}  // namespace velmora::gateway
