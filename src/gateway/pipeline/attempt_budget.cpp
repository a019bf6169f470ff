/*
 * Works out how many attempts a request may use. forward_with_retries passes the result of
 * request_binding straight to attempt_budget before the first attempt; the routing step resolves
 * the binding again for each attempt, so the one found here affects only the count.
 */
#include "gateway/pipeline/attempt_budget.h"

#include <algorithm>

#include "config/records/virtual_names.h"
#include "http/header_text.h"
#include "routing/router/candidate_filters.h"
#include "routing/router/model_resolution.h"

namespace velmora::gateway {
namespace {

// A view into `body`.
std::optional<std::string_view> body_model(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find("model");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace

std::string request_binding(const config::AppConfig& config, const http::Headers& headers, const nlohmann::json& body) {
  const std::optional<std::string_view> model = body_model(body);
  std::string binding;
  if (model && routing::resolves_unchanged(config, *model)) {
    binding = std::string(config::parse_virtual_name(*model)->binding);
  } else {
    // A failed resolution just leaves the binding empty here; the routing step does its own
    // resolution and sends the refusal.
    const Result<std::optional<std::string>> resolved = routing::resolve_requested_model(config, model);
    if (resolved.ok() && *resolved) {
      if (const auto name = config::parse_virtual_name(**resolved)) binding = std::string(name->binding);
    }
  }
  if (const std::string* header = readable_header(headers, "x-velmora-binding")) binding = *header;
  if (const std::string* agent = readable_header(headers, "x-velmora-agent")) {
    const auto catalog = config.agent_catalogs.find(*agent);
    if (catalog != config.agent_catalogs.end()) {
      // Matched against the body's model even when the binding header is present, so a catalogue
      // entry overrides that header. An unknown agent or unlisted model leaves the binding
      // unchanged.
      const std::string_view wanted = model.value_or(std::string_view());
      for (const config::Entry& entry : catalog->second) {
        if (entry.id == wanted) {
          binding = entry.binding;
          break;
        }
      }
    }
  }
  return binding;
}

std::uint32_t attempt_budget(const config::AppConfig& config, const std::string& binding) {
  std::uint32_t eligible = 1;
  for (const config::RouteRule& route : config.routes) {
    if (route.id != binding || !route.enabled || (route.strategy != "zun" && route.strategy != "round_robin")) {
      continue;
    }
    std::uint32_t count = 0;
    for (const config::Model& m : config.models) {
      if (!m.enabled || !routing::is_route_member(route, m.id)) continue;
      const bool provider_enabled =
          std::any_of(config.providers.begin(), config.providers.end(),
                      [&](const config::Provider& p) { return p.enabled && p.id == m.provider_id; });
      if (provider_enabled) ++count;
    }
    // The first matching route decides. With three enabled members, one of them on a disabled
    // provider, count is 2, so max_attempts of 5 gives a budget of 2. A count of 0 still allows
    // one attempt.
    eligible = std::max<std::uint32_t>(count, 1);
    break;
  }
  const std::uint64_t max_attempts = std::max<std::uint64_t>(config.gateway.max_attempts, 1);
  // The minimum cannot exceed eligible, which is 32 bits wide, so the cast loses nothing.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(max_attempts, eligible));
}

}  // namespace velmora::gateway
