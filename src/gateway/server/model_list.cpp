/*
 * Answers the health check and the model list from a configuration snapshot. A readable agent
 * header selects a stored catalogue, serialised on each request; otherwise the full list is
 * expanded from models and routes and, when the state holds a cache, reused until the snapshot
 * changes. Both paths end in list_body, so their bodies share one shape.
 */
#include "gateway/server/model_list.h"

#include <algorithm>
#include <span>

#include "common/json/writer.h"
#include "common/version.h"
#include "config/records/app_config_lookup.h"
#include "http/header_text.h"
#include "routing/router/selection_expansion.h"

namespace velmora::gateway {
namespace {

std::string list_body(const std::vector<config::Entry>& entries) {
  nlohmann::json body = {{"data", model_list_entries(entries)}, {"object", "list"}};
  return json::compact_json(body);
}

std::string full_list_body(const config::AppConfig& config) {
  std::vector<config::Entry> entries;
  for (const std::string& selection : list_model_ids(config)) {
    // A span of one over the loop's own string, so the id is not copied; the entries it yields are
    // appended in selection order.
    auto expanded = routing::expand_model_selection(config, std::span<const std::string>(&selection, 1));
    if (!expanded.ok()) continue;
    for (config::Entry& e : *expanded) entries.push_back(std::move(e));
  }
  return list_body(entries);
}

}  // namespace

std::string ModelListCache::body_for(const std::shared_ptr<const config::AppConfig>& snapshot,
                                     const std::function<std::string(const config::AppConfig&)>& build) {
  {
    std::lock_guard lock(mu_);
    // Compares pointers, not contents. Holding snapshot_ keeps the old configuration alive, so a
    // new one cannot reuse its address and match by accident. `snapshot` must not be null: it
    // would match the initial empty state.
    if (snapshot_ == snapshot) return body_;
  }
  // Built outside the lock; two requests racing on a new snapshot both build it.
  std::string body = build(*snapshot);
  // A slower request may put an older snapshot back here; the next request with the newer one then
  // misses and rebuilds, so a body still matches its snapshot.
  std::lock_guard lock(mu_);
  snapshot_ = snapshot;
  body_ = body;
  return body;
}

Response handle_health(const GatewayState& state) {
  // A snapshot never changes; no copy of the document is needed to count.
  const std::shared_ptr<const config::AppConfig> snapshot = state.config->lock.snapshot();
  const config::AppConfig& config = *snapshot;
  // Providers are not consulted, unlike in list_model_ids: with three enabled models, one under a
  // disabled provider, this counts 3 while the list names two.
  const auto enabled =
      std::count_if(config.models.begin(), config.models.end(), [](const config::Model& m) { return m.enabled; });
  nlohmann::json body = {{"models", static_cast<std::uint64_t>(enabled)},
                         {"service", "velmora-local-router"},
                         {"status", "ok"},
                         {"version", app_version()}};
  return json_response(200, body.dump());
}

std::vector<std::string> list_model_ids(const config::AppConfig& config) {
  std::vector<std::string> ids;
  for (const config::Model& m : config.models) {
    const config::Provider* p = config::find_provider(config, m.provider_id);
    // The prefix marks a model's id, while routes below keep theirs bare: enabled model "a" and
    // enabled route "r" give "model/a", "r".
    if (m.enabled && p != nullptr && p->enabled) ids.push_back("model/" + m.id);
  }
  for (const config::RouteRule& r : config.routes) {
    if (r.enabled) ids.push_back(r.id);
  }
  return ids;
}

std::vector<nlohmann::json> model_list_entries(const std::vector<config::Entry>& entries) {
  std::vector<nlohmann::json> out;
  out.reserve(entries.size());
  for (const config::Entry& e : entries) {
    out.push_back({{"created", 0}, {"id", e.id}, {"name", e.name}, {"object", "model"}, {"owned_by", "velmora"}});
  }
  return out;
}

Response handle_list_models(const GatewayState& state, const http::Headers& headers) {
  // Held for the whole request, so the cache key and the list built from it agree even if the
  // configuration changes meanwhile.
  const std::shared_ptr<const config::AppConfig> snapshot = state.config->lock.snapshot();
  if (const std::string* agent = readable_header(headers, "x-velmora-agent")) {
    auto it = snapshot->agent_catalogs.find(*agent);
    return json_response(200,
                         list_body(it != snapshot->agent_catalogs.end() ? it->second : std::vector<config::Entry>{}));
  }
  if (state.model_lists) return json_response(200, state.model_lists->body_for(snapshot, full_list_body));
  return json_response(200, full_list_body(*snapshot));
}

}  // namespace velmora::gateway
