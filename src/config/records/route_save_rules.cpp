/*
 * Applies a route save to the configuration, checks a policy's endpoint and removes entries from
 * lists. In a save, each step that can refuse comes before the first change to `config`, which is
 * how an error leaves it as it was.
 */
#include "config/records/route_save_rules.h"

#include <algorithm>

#include "common/url.h"
#include "config/records/route_validation.h"
#include "config/records/save_rule_support.h"

namespace velmora::config {

using detail::contains_id;
using detail::rule_error;

Status apply_route_save(AppConfig& config, RouteRule route, const std::optional<std::string>& previous_id,
                        bool creating) {
  // Pruned before validate_route, which would refuse an id without a model; a fixed route whose
  // one model is gone fails the candidate count instead.
  std::erase_if(route.model_ids, [&](const std::string& id) { return !contains_id(config.models, id); });
  std::erase_if(route.model_settings, [&](const auto& entry) {
    return std::find(route.model_ids.begin(), route.model_ids.end(), entry.first) == route.model_ids.end();
  });
  RETURN_IF_ERROR(validate_route(config, route));

  if (previous_id && !contains_id(config.routes, *previous_id)) return rule_error("Route no longer exists");
  // Without a previous id the route's own id is the key, so a save that is not `creating` replaces
  // the route of that id or appends.
  const std::string key_id = previous_id.value_or(route.id);
  if ((creating || route.id != key_id) && contains_id(config.routes, route.id))
    return rule_error("Route ID already exists");

  // Checks are done; from here on the copy changes.
  for (auto& [agent, selection] : config.agent_selections) {
    if (selection == key_id) selection = route.id;
  }
  for (auto& [agent, entries] : config.agent_catalogs) {
    for (auto& entry : entries) {
      if (entry.binding == key_id) entry.binding = route.id;
    }
  }
  // Last, because the loops above still read the id of `route`, which is moved from here; `key_id`
  // finds the old record under its former id.
  detail::replace_or_append(config.routes, key_id, std::move(route));
  return ok_status();
}

Status validate_policy(const RoutingPolicy& policy) {
  auto url = parse_url(policy.zun_endpoint);
  if (!url.ok()) return rule_error("Invalid Zun endpoint");
  const bool loopback_http = url->scheme == "http" && url->host &&
                             (*url->host == "localhost" || *url->host == "127.0.0.1" || *url->host == "[::1]");
  if ((url->scheme != "https" && !loopback_http) || !url->username.empty() || !url->password.empty())
    return rule_error("Zun endpoint must use HTTPS or loopback HTTP without embedded credentials");
  return ok_status();
}

// `id` must not view into `routes`, as records are moved while it is still being compared.
void remove_route(std::vector<RouteRule>& routes, std::string_view id) {
  std::erase_if(routes, [&](const RouteRule& r) { return r.id == id; });
}

void remove_string(std::vector<std::string>& list, std::string_view text) {
  std::erase_if(list, [&](const std::string& s) { return s == text; });
}

}  // namespace velmora::config
