#pragma once
// Lookups of configured records by id. The configuration does not forbid
// repeated ids, so each returns the first match in document order, as every
// caller has always taken it. Pointers point into the given records and live as
// long as they do. Pure; thread-safe on a constant configuration.

#include <span>
#include <string_view>

#include "config/records/app_config.h"

namespace velmora::config {

// The first record whose `id` equals `id` exactly, or null.
const Model* find_model(std::span<const Model> models, std::string_view id);
const Provider* find_provider(std::span<const Provider> providers, std::string_view id);
const RouteRule* find_route(std::span<const RouteRule> routes, std::string_view id);
// The same over references to models (a list narrowed from a configuration's).
const Model* find_model(std::span<const Model* const> models, std::string_view id);

inline const Model* find_model(const AppConfig& config, std::string_view id) {
  return find_model(config.models, id);
}
inline const Provider* find_provider(const AppConfig& config, std::string_view id) {
  return find_provider(config.providers, id);
}
inline const RouteRule* find_route(const AppConfig& config, std::string_view id) {
  return find_route(config.routes, id);
}

}  // namespace velmora::config
