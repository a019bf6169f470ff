#pragma once
// The virtual model names that clients and agent catalogues use in place of a
// configured model: "velmora/auto", "velmora/model/<model id>" and
// "velmora/<route id>"; clients may also write "velmora/route/<route id>",
// which resolution turns into "velmora/<route id>". Resolution lives in
// router/model_resolution.h. Pure functions; thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::config {

inline constexpr std::string_view kVirtualPrefix = "velmora/";
inline constexpr std::string_view kVirtualModelPrefix = "velmora/model/";
inline constexpr std::string_view kVirtualRoutePrefix = "velmora/route/";
inline constexpr std::string_view kAutoVirtualName = "velmora/auto";

enum class VirtualKind {
  automatic,    // "velmora/auto": the route "auto" when one exists, else automatic routing
  model,        // "velmora/model/<id>"
  route_alias,  // "velmora/route/<id>", before resolution
  route,        // "velmora/<id>" in every other case
};

// What a virtual name names. Views point into the parsed text.
struct VirtualName {
  VirtualKind kind = VirtualKind::route;
  std::string_view id;       // the model or route id; "auto" for automatic
  std::string_view binding;  // all of the text after "velmora/" (what agent files hold)
};

// The parts of `name` when it begins with "velmora/", else none. Exact, byte
// for byte; an empty id is kept as it is (the caller decides whether it names
// anything).
std::optional<VirtualName> parse_virtual_name(std::string_view name);

inline bool is_virtual_name(std::string_view name) {
  return name.starts_with(kVirtualPrefix);
}

// "velmora/" + `binding` (a route id, "auto" or "model/<id>").
std::string virtual_name(std::string_view binding);

// "velmora/model/" + `model_id`.
std::string virtual_model_name(std::string_view model_id);

}  // namespace velmora::config
