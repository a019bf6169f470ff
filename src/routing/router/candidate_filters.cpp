/*
 * Pairs models with providers and cuts model or candidate lists down for a request or route.
 * filter_capable_candidates turns model references into candidates through build_route_candidate;
 * when a caller is left with none, candidate_unavailable_error repeats the provider and format
 * checks over the models to word the reason. The retain functions narrow the caller's list in
 * place, with retain_if doing the erasing. Nothing is remembered between calls: state such as the
 * set of kept ids belongs to the caller.
 */
#include "routing/router/candidate_filters.h"

#include <algorithm>

#include "config/records/api_format.h"

namespace velmora::routing {

namespace {

// Disabled providers are skipped, not treated as a match, so a later enabled one with the same id
// is still found. The result points into config.providers and is valid only while that list is
// unchanged.
const config::Provider* first_enabled_provider(const config::AppConfig& config, std::string_view provider_id) {
  for (const config::Provider& p : config.providers) {
    if (p.enabled && p.id == provider_id) return &p;
  }
  return nullptr;
}

// Both the client's format (from the endpoint text) and the upstream's parse.
bool formats_parse(std::string_view endpoint, const config::Model& model, const config::Provider& provider) {
  return config::parse_api_format(endpoint).ok() &&
         config::parse_api_format(config::effective_api_type(model, provider)).ok();
}

// remove_if shifts the survivors forward in order and erase cuts off the leftover tail; the
// predicate is negated because callers say what to keep.
template <class T, class Pred>
void retain_if(std::vector<T>& list, Pred keep) {
  list.erase(std::remove_if(list.begin(), list.end(), [&](const T& x) { return !keep(x); }), list.end());
}

}  // namespace

std::optional<RouteCandidate> build_route_candidate(const config::AppConfig& config,
                                                    const config::RoutePreviewInput& input,
                                                    const config::Model& model) {
  if (!model.enabled) return std::nullopt;
  const config::Provider* provider = first_enabled_provider(config, model.provider_id);
  if (provider == nullptr || !formats_parse(input.endpoint, model, *provider)) return std::nullopt;
  return RouteCandidate{model, *provider};
}

std::vector<RouteCandidate> filter_capable_candidates(std::span<const config::Model* const> models,
                                                      const config::RoutePreviewInput& input,
                                                      const config::AppConfig& config) {
  std::vector<RouteCandidate> out;
  for (const config::Model* m : models) {
    if (!m->enabled) continue;
    // Image support is tested here and not in build_route_candidate, so calling that function
    // directly can yield a candidate that cannot take images.
    if (input.requires_vision && !m->supports_vision) continue;
    if (std::optional<RouteCandidate> c = build_route_candidate(config, input, *m)) {
      out.push_back(std::move(*c));
    }
  }
  return out;
}

// Relies on the caller having found no candidate already: it does not test that itself and returns
// an error even for a usable model. Two flags record how far the best model got, and the first
// flag still false picks the message.
Error candidate_unavailable_error(std::span<const config::Model* const> models, const config::AppConfig& config,
                                  const config::RoutePreviewInput& input) {
  bool any_pair = false;
  bool any_supported = false;
  for (const config::Model* m : models) {
    if (!m->enabled) continue;
    const config::Provider* p = first_enabled_provider(config, m->provider_id);
    if (p == nullptr) continue;
    any_pair = true;
    if (formats_parse(input.endpoint, *m, *p)) {
      any_supported = true;
      // One supported pair settles both flags, so the remaining models cannot change the message.
      break;
    }
  }
  if (!any_pair) {
    return make_error("No enabled model with an enabled provider. Add or enable a model in Velmora → Models.");
  }
  if (!any_supported) {
    return make_error("No model has a supported upstream API configuration for /v1/" + input.endpoint +
                      ". Select Chat Completions, Responses or Messages in Velmora → Models.");
  }
  // Reached only when some enabled model has a provider and a supported format. supports_vision is
  // not looked at, so the message rests on the caller's earlier filtering.
  if (input.requires_vision) {
    return make_error(
        "No image-capable model is available for this route. Enable image support on a "
        "compatible model or choose another route.");
  }
  return make_error("No enabled model with a supported upstream API is available for this route.");
}

std::vector<RouteCandidate> candidates_meeting_tier(std::span<const RouteCandidate> candidates,
                                                    const config::RoutePreviewInput& input, config::ModelTier desired) {
  std::vector<RouteCandidate> out;
  for (const RouteCandidate& c : candidates) {
    // Compares the enum's numeric values, so the tiers must stay declared in ascending order. With
    // balanced desired, balanced and strong pass and fast is dropped.
    if (static_cast<int>(c.model.tier) < static_cast<int>(desired)) continue;
    if (input.requires_tools && !c.model.supports_tools) continue;
    out.push_back(clone_route_candidate(c));
  }
  return out;
}

bool is_route_member(const config::RouteRule& route, std::string_view model_id) {
  // all_models has an effect only together with the zun strategy; under another strategy the id
  // list decides, and an empty list has no members.
  if (route.strategy == "zun" && route.all_models) return true;
  return std::find(route.model_ids.begin(), route.model_ids.end(), model_id) != route.model_ids.end();
}

std::uint32_t route_priority(const config::RouteRule& route, std::string_view model_id) {
  const auto it = route.model_settings.find(std::string(model_id));
  // A model outside the route also gets 0, so this value does not tell whether the model is a
  // member.
  return it == route.model_settings.end() ? 0 : it->second.priority;
}

void retain_known_model_ids(std::vector<std::string>& ids, const config::AppConfig& config,
                            std::unordered_set<std::string>& kept) {
  retain_if(ids, [&](const std::string& id) {
    const bool known =
        std::any_of(config.models.begin(), config.models.end(), [&](const config::Model& m) { return m.id == id; });
    // The order matters: an unknown id fails first and never enters kept. With a configured, b
    // not, and kept empty, [a, b, a] becomes [a]. Reusing kept for a second list also removes ids
    // already kept from the first.
    return known && kept.insert(id).second;
  });
}

void retain_candidates_by_id(std::vector<const config::Model*>& models, std::string_view id) {
  retain_if(models, [&](const config::Model* m) { return m->id == id; });
}

void retain_route_candidates(std::vector<const config::Model*>& models, const config::RouteRule& route) {
  retain_if(models, [&](const config::Model* m) { return is_route_member(route, m->id); });
}

void retain_models_of_candidates(std::vector<const config::Model*>& models,
                                 std::span<const RouteCandidate> candidates) {
  retain_if(models, [&](const config::Model* m) {
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](const RouteCandidate& c) { return c.model.id == m->id; });
  });
}

Status retain_candidates_like_index(std::vector<const config::Model*>& models,
                                    std::span<const RouteCandidate> candidates, std::size_t index) {
  // Checked before the list is touched, since indexing a span out of range is undefined. An empty
  // candidate list rejects every index.
  if (index >= candidates.size()) {
    return make_error("Candidate index " + std::to_string(index) + " is outside the " +
                          std::to_string(candidates.size()) + " candidates",
                      ErrorKind::invalid_argument);
  }
  // Matching is by id, not by position in models, so the two lists need not line up.
  retain_candidates_by_id(models, candidates[index].model.id);
  return ok_status();
}

void retain_tool_capable_candidates(std::vector<RouteCandidate>& candidates, const config::RoutePreviewInput& input) {
  if (!input.requires_tools) return;
  retain_if(candidates, [](const RouteCandidate& c) { return c.model.supports_tools; });
}

void retain_top_priority_candidates(std::vector<RouteCandidate>& candidates, const config::RouteRule& route,
                                    std::optional<std::uint32_t> highest) {
  if (!highest) {
    candidates.clear();
    return;
  }
  // Tests equality, not "at least": a value above every candidate's priority empties the list, and
  // 0 keeps candidates without a settings entry.
  retain_if(candidates, [&](const RouteCandidate& c) { return route_priority(route, c.model.id) == *highest; });
}

}  // namespace velmora::routing
