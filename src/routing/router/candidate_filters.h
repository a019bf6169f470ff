#pragma once
// Building route candidates and narrowing model and candidate lists.
//
// Plain functions over a configuration and caller-owned lists:
// no state, no lock, no I/O; any thread. Retain operations change the list in
// place and keep the survivors in their order. Text comparisons are exact.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "config/records/app_config.h"
#include "routing/router/route_candidate.h"

namespace velmora::routing {

// The candidate of `model`: the first enabled provider with the model's
// provider_id, when the model is enabled and both the request's endpoint text
// and the upstream API type (model's, else provider's) parse. None otherwise.
std::optional<RouteCandidate> build_route_candidate(const config::AppConfig& config,
                                                    const config::RoutePreviewInput& input, const config::Model& model);

// Candidates of `models` in order: enabled models, vision-capable when the
// request needs vision, that `build_route_candidate` accepts on `config`'s
// providers. May be empty.
std::vector<RouteCandidate> filter_capable_candidates(std::span<const config::Model* const> models,
                                                      const config::RoutePreviewInput& input,
                                                      const config::AppConfig& config);

// Why no model of `models` (with `config`'s providers) is a candidate, naming
// the most basic missing thing first: no enabled model with an enabled
// provider; no supported upstream API for the endpoint; no image-capable model
// (request needs vision); otherwise the generic message.
Error candidate_unavailable_error(std::span<const config::Model* const> models, const config::AppConfig& config,
                                  const config::RoutePreviewInput& input);

// Copies of the candidates whose tier is at least `desired` (fast < balanced <
// strong) and, when the request needs tools, that support tools.
std::vector<RouteCandidate> candidates_meeting_tier(std::span<const RouteCandidate> candidates,
                                                    const config::RoutePreviewInput& input, config::ModelTier desired);

// A route's members: every model for a zun route with all_models, otherwise the
// models listed in model_ids.
bool is_route_member(const config::RouteRule& route, std::string_view model_id);
// The model's priority in the route: its model_settings entry, or 0.
std::uint32_t route_priority(const config::RouteRule& route, std::string_view model_id);

// ---- retain family ----
// The model lists are references into a configuration, as routing narrows them.

// Keeps the ids that name a configured model (enabled or not), first occurrence
// only; `kept` holds the ids already kept and is updated.
void retain_known_model_ids(std::vector<std::string>& ids, const config::AppConfig& config,
                            std::unordered_set<std::string>& kept);
// Keeps the models whose id equals `id`.
void retain_candidates_by_id(std::vector<const config::Model*>& models, std::string_view id);
// Keeps the members of `route`.
void retain_route_candidates(std::vector<const config::Model*>& models, const config::RouteRule& route);
// Keeps the models that are the model of some candidate; no candidates: none.
void retain_models_of_candidates(std::vector<const config::Model*>& models, std::span<const RouteCandidate> candidates);
// Keeps the models with the id of `candidates[index]`. An index outside the list
// is an error (kind invalid_argument) and leaves `models` unchanged.
Status retain_candidates_like_index(std::vector<const config::Model*>& models,
                                    std::span<const RouteCandidate> candidates, std::size_t index);
// When the request needs tools, keeps the candidates whose model supports them.
void retain_tool_capable_candidates(std::vector<RouteCandidate>& candidates, const config::RoutePreviewInput& input);
// Keeps the candidates whose priority in `route` equals `highest`; none when
// `highest` is absent.
void retain_top_priority_candidates(std::vector<RouteCandidate>& candidates, const config::RouteRule& route,
                                    std::optional<std::uint32_t> highest);

}  // namespace velmora::routing
