/*
 * Turns saved bindings into catalogue entries and decides whether a route has anything to serve
 * it. The prefix of each binding sends it to the model lookup or the route lookup, and the route
 * lookup also runs resolve_binding_candidate, so a route gets an entry only after passing that
 * check. The first failure ends the expansion without a partial list.
 */
#include "routing/router/selection_expansion.h"

#include <string_view>
#include <unordered_set>

#include "config/records/api_format.h"
#include "config/records/route_validation.h"
#include "routing/router/candidate_filters.h"
#include "routing/router/model_resolution.h"

namespace velmora::routing {

namespace {

constexpr std::string_view kModelForm = "model/";
constexpr std::string_view kNoCandidate = "No compatible enabled candidate for this route";

bool has_enabled_provider(const config::AppConfig& config, std::string_view provider_id) {
  return std::any_of(config.providers.begin(), config.providers.end(),
                     [&](const config::Provider& p) { return p.enabled && p.id == provider_id; });
}

// Expects the caller to have checked the prefix, since substr throws on a text shorter than it.
// For "model/m1" the id looked up is "m1", while the entry keeps the full text as its binding.
Result<config::Entry> model_entry(const config::AppConfig& config, const std::string& text) {
  if (config.models.empty() || config.providers.empty()) return make_error("Model is unavailable");
  const std::string_view id = std::string_view(text).substr(kModelForm.size());
  for (const config::Model& m : config.models) {
    if (m.id == id && m.enabled && has_enabled_provider(config, m.provider_id)) {
      return config::Entry{text, public_model_id(m), m.name};
    }
  }
  return make_error("Model is unavailable");
}

Result<config::Entry> route_entry(const config::AppConfig& config, const std::string& text) {
  for (const config::RouteRule& route : config.routes) {
    if (route.enabled && route.id == text) {
      RETURN_IF_ERROR(resolve_binding_candidate(config, route));
      return config::Entry{text, config::virtual_name(route.id), route.name};
    }
  }
  return make_error("Route is unavailable");
}

}  // namespace

Result<std::vector<config::Entry>> expand_model_selection(const config::AppConfig& config,
                                                          std::span<const std::string> selection) {
  std::vector<config::Entry> entries;
  for (const std::string& text : selection) {
    const bool seen =
        std::any_of(entries.begin(), entries.end(), [&](const config::Entry& e) { return e.binding == text; });
    // Tested before the lookup: a repeated binding would otherwise yield the same public id again
    // and be reported as a clash below.
    if (seen) continue;
    ASSIGN_OR_RETURN(config::Entry entry,
                     text.starts_with(kModelForm) ? model_entry(config, text) : route_entry(config, text));
    const bool clash =
        std::any_of(entries.begin(), entries.end(), [&](const config::Entry& e) { return e.id == entry.id; });
    if (clash) return make_error("Selected models have conflicting public IDs");
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return make_error("Select at least one model or route");
  return entries;
}

Status resolve_binding_candidate(const config::AppConfig& config, const config::RouteRule& route) {
  // The pruning works on a copy, so the caller's route keeps its unknown ids. The `kept` set both
  // filters the settings and decides membership in the loop.
  config::RouteRule cleaned = route;
  std::unordered_set<std::string> kept;
  retain_known_model_ids(cleaned.model_ids, config, kept);
  std::erase_if(cleaned.model_settings, [&](const auto& entry) { return !kept.contains(entry.first); });

  if (!cleaned.enabled) return make_error(std::string(kNoCandidate));
  // Only a zun route honours all_models; it then accepts any enabled model, even one absent from
  // its own id list.
  const bool every_model = cleaned.strategy == "zun" && cleaned.all_models;
  for (const config::Model& m : config.models) {
    if (!m.enabled) continue;
    if (!every_model && !kept.contains(m.id)) continue;
    for (const config::Provider& p : config.providers) {
      if (!p.enabled || p.id != m.provider_id) continue;
      if (config::parse_api_format(config::effective_api_type(m, p)).ok()) {
        // The first usable model settles the answer: a validation error here is returned without
        // trying the others.
        return config::validate_route(config, cleaned);
      }
      break;  // the model's provider is found; its API type decides
    }
  }
  return make_error(std::string(kNoCandidate));
}

}  // namespace velmora::routing
