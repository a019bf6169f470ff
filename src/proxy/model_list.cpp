/*
 * Answers the health check and the model listing from the current configuration. A listing takes
 * one of two paths: an agent named in the header gets its stored catalog, and other callers get
 * the enabled selections expanded through the router. Both paths end in the same entry format.
 */
#include "proxy/model_list.h"

#include <algorithm>
#include <span>

#include "common/version.h"
#include "proxy/header_text.h"
#include "router/selection_expansion.h"

namespace velmora::proxy {
namespace {

const config::Provider* provider_of(const config::AppConfig& config, const std::string& id) {
  for (const config::Provider& p : config.providers) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

}  // namespace

Response handle_health(const GatewayState& state) {
  const config::AppConfig config = config::read_config(*state.config);
  // The provider's state is not looked at here, so this count can be higher than the number of
  // models that list_model_ids returns.
  const auto enabled = std::count_if(config.models.begin(), config.models.end(),
                                     [](const config::Model& m) { return m.enabled; });
  nlohmann::json body = {{"models", static_cast<std::uint64_t>(enabled)},
                         {"service", "velmora-local-router"},
                         {"status", "ok"},
                         {"version", kAppVersion}};
  return json_response(200, body.dump());
}

std::vector<std::string> list_model_ids(const config::AppConfig& config) {
  std::vector<std::string> ids;
  for (const config::Model& m : config.models) {
    const config::Provider* p = provider_of(config, m.provider_id);
    // A model whose provider id matches no provider is left out, just like one whose provider is
    // disabled.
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
  const config::AppConfig config = config::read_config(*state.config);
  std::vector<config::Entry> entries;
  if (const std::string* agent = readable_header(headers, "x-velmora-agent")) {
    // A named agent without a catalog gets an empty list, not the general one.
    if (auto it = config.agent_catalogs.find(*agent); it != config.agent_catalogs.end()) entries = it->second;
  } else {
    for (const std::string& selection : list_model_ids(config)) {
      // Expanded one at a time, so a selection that fails drops out alone.
      auto expanded = router::expand_model_selection(config, std::span<const std::string>(&selection, 1));
      if (!expanded.ok()) continue;
      for (config::Entry& e : *expanded) entries.push_back(std::move(e));
    }
  }
  nlohmann::json body = {{"data", model_list_entries(entries)}, {"object", "list"}};
  // The replace handler turns invalid UTF-8 in a name into U+FFFD, where the default handler would
  // throw.
  return json_response(200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace velmora::proxy
