/*
 * Maps a request's method and path to a route, and checks a Host value against the gateway's port.
 * A path is looked up in a table of exact paths and then against one prefix. The method is judged
 * only after a path has matched, so a known path with a wrong method is told apart from an unknown
 * path.
 */
#include "gateway/server/routes.h"

#include <array>

#include "http/http_types.h"

namespace velmora::gateway {
namespace {

// The one method of a route (a GET route also answers HEAD).
enum class RouteMethod { get, post };

struct FixedRoute {
  std::string_view path;
  Route route;
  RouteMethod method;
};

constexpr std::array<FixedRoute, 5> kFixedRoutes{{
    {"/health", Route::health, RouteMethod::get},
    {"/v1/models", Route::models, RouteMethod::get},
    {"/v1/chat/completions", Route::chat_completions, RouteMethod::post},
    {"/v1/responses", Route::responses, RouteMethod::post},
    {"/v1/messages", Route::messages, RouteMethod::post},
}};

constexpr std::string_view kGeminiPrefix = "/v1beta/models/";

// Route and operation are filled in even when the method does not fit, so callers must look at
// `kind` first.
RouteMatch matched(RouteMethod route_method, std::string_view method, Route route, std::string operation = {}) {
  RouteMatch m;
  m.route = route;
  m.operation = std::move(operation);
  const bool get = route_method == RouteMethod::get;
  const bool ok = get ? (method == "GET" || method == "HEAD") : method == "POST";
  m.kind = ok ? RouteMatch::Kind::found : RouteMatch::Kind::method_not_allowed;
  // Both are string literals, so the view in the result stays valid after the return.
  m.allow = get ? "GET,HEAD" : "POST";
  return m;
}

}  // namespace

RouteMatch match_route(std::string_view method, std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  for (const FixedRoute& r : kFixedRoutes) {
    if (path == r.path) return matched(r.method, method, r.route);
  }
  // The catch-all needs at least one byte after the prefix.
  if (path.size() > kGeminiPrefix.size() && path.starts_with(kGeminiPrefix)) {
    // For "/v1beta/models/abc:run?x=1" the operation is "abc:run"; further slashes would be kept
    // in it.
    return matched(RouteMethod::post, method, Route::gemini, std::string(path.substr(kGeminiPrefix.size())));
  }
  return RouteMatch{};
}

bool is_gateway_host(std::string_view host, std::uint16_t port) {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = host.substr(0, colon);
  // The port is compared as text, so with port 8080 "localhost:08080" is refused.
  if (host.substr(colon + 1) != std::to_string(port)) return false;
  return name == "127.0.0.1" || http::header_name_equals(name, "localhost");
}

}  // namespace velmora::gateway
