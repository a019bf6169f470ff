/*
 * Classifies a virtual name by testing its fixed forms before falling back to a plain route, and
 * builds such names by joining a prefix and an id. Passing a parsed name's binding to virtual_name
 * gives back the same text.
 */
#include "config/records/virtual_names.h"

namespace velmora::config {

std::optional<VirtualName> parse_virtual_name(std::string_view name) {
  if (!name.starts_with(kVirtualPrefix)) return std::nullopt;
  VirtualName out;
  out.binding = name.substr(kVirtualPrefix.size());
  // Compares the whole name, so "velmora/auto2" is a route with id "auto2".
  if (name == kAutoVirtualName) {
    out.kind = VirtualKind::automatic;
    out.id = out.binding;
  } else if (name.starts_with(kVirtualModelPrefix)) {
    // The prefix ends in a slash: "velmora/model" alone is a route.
    out.kind = VirtualKind::model;
    out.id = name.substr(kVirtualModelPrefix.size());
  } else if (name.starts_with(kVirtualRoutePrefix)) {
    out.kind = VirtualKind::route_alias;
    out.id = name.substr(kVirtualRoutePrefix.size());
  } else {
    out.kind = VirtualKind::route;
    out.id = out.binding;
  }
  return out;
}

std::string virtual_name(std::string_view binding) {
  std::string out;
  out.reserve(kVirtualPrefix.size() + binding.size());
  out += kVirtualPrefix;
  out += binding;
  return out;
}

std::string virtual_model_name(std::string_view model_id) {
  std::string out;
  out.reserve(kVirtualModelPrefix.size() + model_id.size());
  out += kVirtualModelPrefix;
  out += model_id;
  return out;
}

}  // namespace velmora::config
