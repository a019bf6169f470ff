#pragma once
// `RouteCandidate`: a configured model joined with its provider, as routing
// compares it. It sits with the configuration records so that the modules
// below the router (cost estimates, performance statistics) take candidates
// through a header of the layer they already depend on. A plain value type with
// nothing out of line.

#include "config/records/provider_model.h"

namespace velmora::config {

// Invariants of every candidate built by `build_route_candidate`: the model and
// the provider are enabled, `provider.id == model.provider_id`, and both the
// client format and the upstream format (model api_type, else provider's) parse.
// Identified by `model.id`. Owns both copies.
struct RouteCandidate {
  Model model;
  Provider provider;

  bool operator==(const RouteCandidate&) const = default;
};

// An independent copy: the model first, then the provider.
inline RouteCandidate clone_route_candidate(const RouteCandidate& candidate) {
  return RouteCandidate{candidate.model, candidate.provider};
}

// Local candidates run on the user's machine (provider kind ollama).
inline bool is_local_candidate(const RouteCandidate& candidate) {
  return candidate.provider.kind == ProviderKind::ollama;
}

}  // namespace velmora::config
