/*
 * Turns a selection into catalogue entries and refuses it when its default could not serve a
 * request. connect_catalog checks the list, expands the whole selection, then gathers the
 * default's candidate models and looks for one that is usable. The candidates are pointers into
 * the configuration passed in, so it must stay unchanged while they are in use.
 */
#include "agents/adapters/connect_selection.h"

#include <algorithm>

#include "config/records/api_format.h"
#include "config/records/app_config_lookup.h"
#include "routing/router/selection_expansion.h"

namespace velmora::agents {
namespace {

constexpr std::string_view kModelPrefix = "model/";

// The model's own API type wins, and the provider's is used when the model's is empty. A provider
// that is disabled or has an unknown type does not end the search, as a later one with the same id
// may still match.
bool usable(const config::AppConfig& config, const config::Model& model) {
  if (!model.enabled) return false;
  for (const config::Provider& provider : config.providers) {
    if (provider.id != model.provider_id || !provider.enabled) continue;
    const std::string& api = model.api_type.empty() ? provider.api_type : model.api_type;
    if (config::parse_api_format(api).ok()) return true;
  }
  return false;
}

// The candidates of the default binding, or its error.
Result<std::vector<const config::Model*>> default_candidates(const config::AppConfig& config,
                                                             const std::string& route_id) {
  std::vector<const config::Model*> candidates;
  // A default such as "model/abc" names the model "abc" directly; without the prefix the text is a
  // route id.
  if (route_id.starts_with(kModelPrefix)) {
    const std::string_view model_id = std::string_view(route_id).substr(kModelPrefix.size());
    const auto enabled_provider = [&](const config::Model& model) {
      return std::any_of(config.providers.begin(), config.providers.end(),
                         [&](const config::Provider& p) { return p.id == model.provider_id && p.enabled; });
    };
    const bool available = std::any_of(config.models.begin(), config.models.end(), [&](const config::Model& m) {
      return m.id == model_id && m.enabled && enabled_provider(m);
    });
    if (config.models.empty() || config.providers.empty() || !available) return Error("Model is unavailable");
    // Collects each model with this id, disabled ones too, because the caller's usable check sorts
    // them out.
    for (const config::Model& model : config.models) {
      if (model.id == model_id) candidates.push_back(&model);
    }
    return candidates;
  }
  const auto enabled = std::find_if(config.routes.begin(), config.routes.end(),
                                    [&](const config::RouteRule& r) { return r.id == route_id && r.enabled; });
  if (enabled == config.routes.end()) return Error("Route is unavailable");
  // Called for its error alone; the resolved value is not used.
  RETURN_IF_ERROR(routing::resolve_binding_candidate(config, *enabled));
  // The first route of that id, enabled or not; one exists, since `enabled` has it.
  return filter_connectable_models(config.models, *config::find_route(config, route_id));
}

}  // namespace

std::vector<const config::Model*> filter_connectable_models(const std::vector<config::Model>& models,
                                                            const config::RouteRule& route) {
  std::vector<const config::Model*> out;
  // all_models counts only together with the "zun" strategy; under another strategy the listed ids
  // decide, even when the flag is set.
  const bool every_model = route.strategy == "zun" && route.all_models;
  // Walking the models instead of the ids keeps the configuration's order, yields a model once
  // even if the route lists its id twice, and passes over ids that match no model.
  for (const config::Model& model : models) {
    if (every_model || std::find(route.model_ids.begin(), route.model_ids.end(), model.id) != route.model_ids.end()) {
      out.push_back(&model);
    }
  }
  return out;
}

Result<std::vector<config::Entry>> connect_catalog(const config::AppConfig& config, const std::string& route_id,
                                                   const std::optional<std::vector<std::string>>& route_ids) {
  // No list and an empty list differ: the first becomes the default alone, the second is refused
  // below.
  const std::vector<std::string> selection = route_ids.value_or(std::vector<std::string>{route_id});
  if (selection.empty() || std::find(selection.begin(), selection.end(), route_id) == selection.end()) {
    return Error(std::string(kDefaultModelRequired));
  }
  ASSIGN_OR_RETURN(std::vector<config::Entry> catalog, routing::expand_model_selection(config, selection));
  ASSIGN_OR_RETURN(std::vector<const config::Model*> candidates, default_candidates(config, route_id));
  // One usable candidate is enough, so a route with two disabled models and one working model
  // still connects.
  const bool any_usable = std::any_of(candidates.begin(), candidates.end(),
                                      [&](const config::Model* model) { return usable(config, *model); });
  if (!any_usable) return Error(std::string(kNoCompatibleCandidate));
  return catalog;
}

}  // namespace velmora::agents
