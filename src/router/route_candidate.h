#pragma once
// `RouteCandidate`: a configured model joined with its provider, as routing
// compares it. A plain value type with nothing out of line, so that modules
// below the router (performance statistics) can take candidates without linking
// the router.

#include "config/provider_model.h"

namespace velmora::router {

// Invariants of every candidate built by `build_route_candidate`: the model and
// the provider are enabled, `provider.id == model.provider_id`, and both the
// client format and the upstream format (model api_type, else provider's) parse.
// Identified by `model.id`. Owns both copies.
struct RouteCandidate {
  config::Model model;
  config::Provider provider;

  bool operator==(const RouteCandidate&) const = default;
};

// An independent copy: the model first, then the provider.
inline RouteCandidate clone_route_candidate(const RouteCandidate& candidate) {
  return RouteCandidate{candidate.model, candidate.provider};
}

// Local candidates run on the user's machine (provider kind ollama).
inline bool is_local_candidate(const RouteCandidate& candidate) {
  return candidate.provider.kind == config::ProviderKind::ollama;
}

}  // namespace velmora::router
