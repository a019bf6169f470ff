#pragma once
// The gateway's routes, matched on the path alone (the query string is ignored)
// and literally: no percent-decoding, no dot-segment or slash folding.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::gateway {

enum class Route { health, models, gemini, chat_completions, responses, messages };

struct RouteMatch {
  enum class Kind { found, not_found, method_not_allowed } kind = Kind::not_found;
  Route route = Route::health;
  std::string operation;   // gemini: the rest of the path after "/v1beta/models/"
  std::string_view allow;  // method_not_allowed: the route's methods
};

// `method` as sent; HEAD matches the GET routes.
RouteMatch match_route(std::string_view method, std::string_view target);

// Whether `host` (the Host header) names this gateway: "127.0.0.1:<port>" or
// "localhost:<port>" (letter case of the name ignored).
bool is_gateway_host(std::string_view host, std::uint16_t port);

}  // namespace velmora::gateway
