#include "gateway/server/cors.h"

namespace velmora::gateway {
namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

}  // namespace

bool is_allowed_origin(std::string_view origin, std::string_view shell_origin) {
  return origin == "http://localhost" || (!shell_origin.empty() && origin == shell_origin);
}

void apply_cors_headers(const http::Headers& request_headers, Response& response, std::string_view shell_origin) {
  // Once each, whoever added them before: a browser reads two allow-origin
  // values as one that matches no origin.
  std::erase_if(response.headers, [](const http::Header& h) {
    return http::header_name_equals(h.name, "access-control-allow-origin") || http::header_name_equals(h.name, "vary");
  });
  const std::string* origin = http::find_header(request_headers, "origin");
  if (origin != nullptr && is_allowed_origin(*origin, shell_origin)) {
    response.headers.push_back({"access-control-allow-origin", *origin});
  }
  response.headers.push_back({"vary", std::string(kVary)});
}

Response cors_preflight_reply(const http::Headers& request_headers, std::string_view shell_origin) {
  Response r;
  r.status = 200;
  r.headers.push_back({"access-control-allow-methods", "GET,POST"});
  r.headers.push_back({"access-control-allow-headers", "authorization,content-type,accept"});
  apply_cors_headers(request_headers, r, shell_origin);  // the session applies them again: they stay once each
  return r;
}

}  // namespace velmora::gateway
