#pragma once
// The cloud decision service's request and reply, without the network: the
// routing state describing the request and its candidates, the three request
// forms, taking the decision value out of a reply, and matching the chosen id
// to a candidate with its confidence. Pure; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/records/route_policy.h"
#include "routing/cost/routing_config.h"
#include "routing/cost/task_tagging.h"
#include "routing/router/route_candidate.h"

namespace velmora::routing {

enum class DecisionForm {
  decisions,  // OpenRouter's decisions endpoint: has `questions`
  chat,       // a chat-completions request to the decision model
  bare,       // the routing state itself
};

// The form for the policy: Decisions when `zun_endpoint` parses as an absolute
// URL whose path without trailing "/" is exactly "/api/alpha/decisions"; else
// chat when `zun_model` is not blank; else bare.
DecisionForm decision_form(const config::RoutingPolicy& policy);

// The JSON request body, built once per consultation. Error "OpenRouter
// Decisions requires a model ID" for the Decisions form with a blank model.
Result<nlohmann::json> build_decision_request(const routing::RoutingConfig& routing,
                                              const config::RoutePreviewInput& input,
                                              std::span<const RouteCandidate> candidates,
                                              const routing::TaskFeatures& features);

// The task line of the routing state.
std::string decision_task_line(const config::RoutePreviewInput& input, const routing::TaskFeatures& features);

// What a reply yields for `parse_decision_choice`. `strict` is set for the
// Decisions form (the request body had `questions`).
struct DecisionReply {
  nlohmann::json value;
  bool strict = false;
};

// Takes the decision value out of a parsed reply for the request `body`:
// Decisions form: `answers.route` with `type` "choice" (else "Invalid OpenRouter
// Decisions response: missing route choice"); chat form: the message content
// with its code fence removed, parsed as JSON (else "Invalid Zun model
// decision"); bare form: the whole reply.
Result<DecisionReply> extract_decision_value(const config::RoutingPolicy& policy, const nlohmann::json& body,
                                             const nlohmann::json& reply);

// The message content of a chat reply with surrounding blanks and a ```json or
// ``` fence removed (the text still to be parsed).
std::string strip_decision_fence(std::string_view content);

struct DecisionChoice {
  RouteCandidate candidate;
  std::optional<double> confidence;  // none only outside strict mode
};

// The chosen candidate: the first text among /data/decision/choice,
// /data/decision/selected, /data/choice, /decision/choice, /choice; matched to a
// candidate id exactly, or (not strict) to the single candidate with that
// model_id. No match or no text: none ("no valid choice"). Errors: "Invalid Zun
// confidence" (present but not a number in 0..1), "Missing Zun confidence"
// (strict without one).
Result<std::optional<DecisionChoice>> parse_decision_choice(const nlohmann::json& value,
                                                            std::span<const RouteCandidate> candidates, bool strict);

}  // namespace velmora::routing
