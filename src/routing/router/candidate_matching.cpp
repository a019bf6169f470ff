/*
 * Tests models against a request by trying the conversion itself. retain_matching_candidates asks
 * candidate_matches_request about each model in list order; that checks the binding first, so the
 * converter runs only for models the binding can select. A failure leaves its message in the
 * shared context for the caller to report.
 */
#include "routing/router/candidate_matching.h"

#include <algorithm>
#include <string_view>

#include "config/records/app_config_lookup.h"

namespace velmora::routing {

namespace {

constexpr std::string_view kModelForm = "model/";

// Whether the binding lets `model` be selected at all; false means the model is
// kept without a compatibility check.
bool binding_can_select(const MatchContext& ctx, const config::Model& model) {
  if (!ctx.target) return true;
  std::string_view target = *ctx.target;
  if (target.starts_with(kModelForm)) {
    while (target.starts_with(kModelForm)) target.remove_prefix(kModelForm.size());
    // "model/model/x" is compared as "x".
    return target == model.id;
  }
  for (const config::RouteRule& route : ctx.routes) {
    // The first route with this id decides; later duplicates are not consulted.
    if (route.id != target) continue;
    if (route.strategy == "zun" && route.all_models) return true;
    return std::find(route.model_ids.begin(), route.model_ids.end(), model.id) != route.model_ids.end();
  }
  return true;  // no such route
}

}  // namespace

bool candidate_matches_request(MatchContext& ctx, const config::Model& model) {
  if (!binding_can_select(ctx, model)) return true;
  const config::Provider* provider = config::find_provider(ctx.providers, model.provider_id);
  if (provider == nullptr) return false;
  if (!ctx.convert) return false;  // nothing can be shown to convert
  Status converted = ctx.convert(ctx.body, ctx.client_format, model, *provider);
  // Success does not clear last_conversion_error, so a message may be set even though some models
  // were kept.
  if (converted.ok()) return true;
  ctx.last_conversion_error = converted.error().message;
  return false;
}

void retain_matching_candidates(std::vector<const config::Model*>& models, MatchContext& ctx) {
  models.erase(std::remove_if(models.begin(), models.end(),
                              [&](const config::Model* m) { return !candidate_matches_request(ctx, *m); }),
               models.end());
}

}  // namespace velmora::routing
