/*
 * Builds in-memory providers, models, preview requests and candidates for routing tests out of
 * short ids. A candidate pairs a model with the provider it names, so the two always agree on the
 * provider id. After routing has ordered or narrowed a list, ids_of() turns it back into plain ids
 * that a test can compare in one line.
 */
#pragma once
// Small configurations for the routing tests, built by intent.

#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "config/records/app_config.h"
#include "routing/router/route_candidate.h"
#include "support/routing_fixtures_support.h"

namespace velmora::routing::test_support {

inline config::Provider provider(std::string id, bool enabled = true, std::string api_type = "") {
  config::Provider p;
  p.id = id;
  p.name = "Provider " + id;
  p.kind = config::ProviderKind::openai_compatible;
  p.base_url = "https://" + id + ".example/v1";
  p.enabled = enabled;
  p.api_type = std::move(api_type);
  return p;
}

inline config::Model model(std::string id, std::string provider_id, std::string upstream, bool enabled = true) {
  config::Model m;
  m.id = std::move(id);
  m.provider_id = std::move(provider_id);
  m.model_id = std::move(upstream);
  // Reads m.id because the parameter was moved from above.
  m.name = "Model " + m.id;
  m.tier = config::ModelTier::balanced;
  m.enabled = enabled;
  m.supports_tools = true;
  return m;
}

using testing_routing::make_route;
using testing_routing::RoutingSetup;

inline config::RoutePreviewInput request(std::string endpoint = "chat/completions") {
  config::RoutePreviewInput in;
  in.prompt = "hello";
  in.endpoint = std::move(endpoint);
  in.estimated_context_tokens = 10;
  return in;
}

inline RouteCandidate candidate(std::string id, std::string provider_id = "p") {
  return RouteCandidate{model(id, provider_id, "up-" + id), provider(provider_id)};
}

inline std::vector<RouteCandidate> candidates(std::initializer_list<const char*> ids) {
  std::vector<RouteCandidate> out;
  for (const char* id : ids) out.push_back(candidate(id));
  return out;
}

template <class T>
std::vector<std::string> ids_of(const std::vector<T>& list) {
  std::vector<std::string> out;
  for (const auto& x : list) {
    // The choice is made at compile time, so a branch whose member access does not fit T is never
    // instantiated.
    if constexpr (std::is_same_v<T, RouteCandidate>) {
      out.push_back(x.model.id);
    } else if constexpr (std::is_pointer_v<T>) {
      out.push_back(x->id);
    } else {
      out.push_back(x.id);
    }
  }
  return out;
}

// References to each of `models`, in order, as routing narrows them.
inline std::vector<const config::Model*> refs_of(const std::vector<config::Model>& models) {
  // The pointers refer into `models`, which must outlive them and must not reallocate meanwhile.
  std::vector<const config::Model*> refs;
  for (const config::Model& m : models) refs.push_back(&m);
  return refs;
}

}  // namespace velmora::routing::test_support
