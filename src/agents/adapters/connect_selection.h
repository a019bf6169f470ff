#pragma once
// What a connect checks before anything is locked or written: the selection
// list and its default binding, turned into the agent's catalogue. Pure
// functions over a configuration copy; thread-safe.

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/records/app_config.h"

namespace velmora::agents {

inline constexpr std::string_view kDefaultModelRequired = "Default model must be selected";
inline constexpr std::string_view kNoCompatibleCandidate = "No compatible enabled candidate for this route";

// The models a route may hand an agent's requests to, in the configuration's
// order: every model for a "zun" route with all_models set, else those whose
// id the route lists. Nothing else is looked at (disabled ones stay).
std::vector<const config::Model*> filter_connectable_models(const std::vector<config::Model>& models,
                                                            const config::RouteRule& route);

// The catalogue for connecting with default `route_id` and selection
// `route_ids` (none: `route_id` alone). In order: kDefaultModelRequired for an
// empty list or one without `route_id`; expand_model_selection's errors; then
// the default alone: "Model is unavailable" / "Route is unavailable", the
// route's resolve_binding_candidate error, and kNoCompatibleCandidate when no
// candidate is an enabled model with an enabled provider and a known API type.
Result<std::vector<config::Entry>> connect_catalog(const config::AppConfig& config, const std::string& route_id,
                                                   const std::optional<std::vector<std::string>>& route_ids);

}  // namespace velmora::agents
