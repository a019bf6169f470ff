#pragma once
// Turning an agent's saved selection ("model/<model id>" or a route id, in the
// user's order) into the catalogue entries written into the agent's
// configuration, and checking that a route can serve an agent bound to it.
// Pure functions over a configuration copy; thread-safe. Comparisons are exact.

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "config/records/app_config.h"

namespace velmora::routing {

// The entries of `selection`, in order: a repeated binding is skipped; a model
// entry gives (binding, public id, model name) and needs an enabled model with
// an enabled provider ("Model is unavailable"); a route entry gives (binding,
// "velmora/<route id>", route name) and needs an enabled route ("Route is
// unavailable") that passes `resolve_binding_candidate` (its error unchanged).
// Two entries with one id: "Selected models have conflicting public IDs"; no
// entry: "Select at least one model or route". The first error ends it.
Result<std::vector<config::Entry>> expand_model_selection(const config::AppConfig& config,
                                                          std::span<const std::string> selection);

// Succeeds when `route`, with its unknown and repeated model ids and their
// settings dropped, is enabled, has an enabled member model with an enabled
// provider and a known API type, and then passes `validate_route`. Otherwise
// "No compatible enabled candidate for this route" or the validation error.
Status resolve_binding_candidate(const config::AppConfig& config, const config::RouteRule& route);

// The (agent id, selection) pairs in ascending agent id, byte order; equal ids
// keep their order.
template <class Selection>
std::vector<std::pair<std::string, Selection>> sorted_entries(
    std::vector<std::pair<std::string, Selection>> selections) {
  std::stable_sort(selections.begin(), selections.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return selections;
}

}  // namespace velmora::routing
