/*
 * Screens a request head before it is routed; Host is judged first, so a head failing both checks
 * gets 403 rather than 400.
 */
#include "gateway/server/head_checks.h"

#include <algorithm>

#include "gateway/body/error_bodies.h"
#include "gateway/server/routes.h"
#include "http/header_text.h"

namespace velmora::gateway {

std::optional<Response> refuse_head(const http::Headers& headers, std::uint16_t port) {
  const std::string* host = http::find_header(headers, "host");
  // find_header yields a single match, so this count is what turns away a second Host.
  const auto hosts = std::count_if(headers.begin(), headers.end(),
                                   [](const http::Header& h) { return http::header_name_equals(h.name, "host"); });
  if (host == nullptr || hosts != 1 || !is_gateway_host(*host, port)) {
    return proxy_error_reply(403, "Request host is not allowed");
  }
  if (!http::header_values_are_safe(headers)) {
    return proxy_error_reply(400, "Request header value holds a control character");
  }
  return std::nullopt;
}

}  // namespace velmora::gateway
