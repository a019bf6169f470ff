#include "gateway/server/routes.h"

#include <array>

#include "http/http_types.h"

namespace velmora::gateway {
namespace {

struct FixedRoute {
  std::string_view path;
  Route route;
  bool get;  // GET (and HEAD) route; otherwise POST
};

constexpr std::array<FixedRoute, 5> kFixedRoutes{{
    {"/health", Route::health, true},
    {"/v1/models", Route::models, true},
    {"/v1/chat/completions", Route::chat_completions, false},
    {"/v1/responses", Route::responses, false},
    {"/v1/messages", Route::messages, false},
}};

constexpr std::string_view kGeminiPrefix = "/v1beta/models/";

RouteMatch matched(bool get_route, std::string_view method, Route route, std::string operation = {}) {
  RouteMatch m;
  m.route = route;
  m.operation = std::move(operation);
  const bool ok = get_route ? (method == "GET" || method == "HEAD") : method == "POST";
  m.kind = ok ? RouteMatch::Kind::found : RouteMatch::Kind::method_not_allowed;
  m.allow = get_route ? "GET,HEAD" : "POST";
  return m;
}

}  // namespace

RouteMatch match_route(std::string_view method, std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  for (const FixedRoute& r : kFixedRoutes) {
    if (path == r.path) return matched(r.get, method, r.route);
  }
  // The catch-all needs at least one byte after the prefix.
  if (path.size() > kGeminiPrefix.size() && path.starts_with(kGeminiPrefix)) {
    return matched(false, method, Route::gemini, std::string(path.substr(kGeminiPrefix.size())));
  }
  return RouteMatch{};
}

bool is_gateway_host(std::string_view host, std::uint16_t port) {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = host.substr(0, colon);
  if (host.substr(colon + 1) != std::to_string(port)) return false;
  return name == "127.0.0.1" || http::header_name_equals(name, "localhost");
}

}  // namespace velmora::gateway
