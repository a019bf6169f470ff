#pragma once
// Dropping the models that a request's binding could select but that cannot
// take the request (its conversion to the model's upstream format fails).
// Models outside the binding are left for the binding filters. No state; any
// thread; the context belongs to one caller.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/records/api_format.h"
#include "config/records/app_config.h"

namespace velmora::routing {

// Converts the client's request for one model and provider; the gateway passes
// its `convert_request_for_model`. Only success or the error text is used.
using RequestConverter = std::function<Status(const nlohmann::json& body, config::ApiFormat client_format,
                                              const config::Model& model, const config::Provider& provider)>;

struct MatchContext {
  // The binding without its "velmora/" prefix; none when it had no prefix.
  // Viewed: the text outlives the context.
  std::optional<std::string_view> target;
  const std::vector<config::RouteRule>& routes;
  const std::vector<config::Provider>& providers;
  const nlohmann::json& body;
  config::ApiFormat client_format = config::ApiFormat::chat_completions;
  // Required, and referenced for the context's lifetime. An empty function
  // converts nothing: every model the binding can select is dropped.
  const RequestConverter& convert;
  // Overwritten by every failed conversion: the last one examined survives.
  std::optional<std::string> last_conversion_error;
};

// Keep (true) or drop one model:
//   target "model/...": leading "model/" repetitions removed; a different model
//     is kept unchecked;
//   target naming a route: a model outside that route (also: empty model_ids) is
//     kept unchecked, except for a zun route with all_models;
//   otherwise the model must have a provider (the first with its provider_id,
//     enabled or not) and the request must convert for it; a failure records its
//     message in `ctx.last_conversion_error` (an empty converter fails silently).
bool candidate_matches_request(MatchContext& ctx, const config::Model& model);

// Keeps the models for which `candidate_matches_request` is true, in order.
void retain_matching_candidates(std::vector<const config::Model*>& models, MatchContext& ctx);

}  // namespace velmora::routing
