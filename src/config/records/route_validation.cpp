/*
 * Judges a route by a chain of checks that stops at the first refusal and changes nothing. The
 * strategy decides which checks apply: zun skips the bounds on weight and priority, and with
 * all_models also the check of the listed ids, but it is the one strategy whose own policy is
 * looked at.
 */
#include "config/records/route_validation.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "config/records/save_rule_support.h"

namespace velmora::config {
namespace {

Error route_error(const char* message) {
  return detail::rule_error(message);
}

constexpr size_t kMaxRouteIdLength = 64;
// The message in validate_route spells out this limit and the next, so change them together.
constexpr std::uint32_t kMaxWeight = 10000;
constexpr std::uint32_t kMaxPriority = 1000000;

bool is_route_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_known_decision_preference(std::string_view p) {
  return p.empty() || p == "cost" || p == "speed" || p == "quality" || p == "balanced";
}

// A repeated id counts twice: {"a", "a"} fails a fixed route here with n = 2, but passes for
// round_robin and is refused later as a duplicate.
Status check_candidate_count(const RouteRule& route) {
  const size_t n = route.model_ids.size();
  bool enough;
  if (route.strategy == "fixed") {
    enough = n == 1;
  } else if (route.strategy == "round_robin") {
    enough = n >= 1;
  } else if (route.strategy == "zun") {
    enough = n >= 1 || route.all_models;
  } else {
    return route_error("Unknown routing strategy");
  }
  if (!enough) return route_error("Select one model for a fixed route, or multiple candidates for other strategies");
  return ok_status();
}

}  // namespace

Status validate_route(const AppConfig& config, const RouteRule& route) {
  const bool zun = route.strategy == "zun";
  if (zun && route.automatic_policy && !is_known_decision_preference(route.automatic_policy->decision_preference))
    return route_error("Unknown decision preference");

  if (route.id.empty() || route.id.size() > kMaxRouteIdLength ||
      !std::all_of(route.id.begin(), route.id.end(), is_route_id_char))
    return route_error("Use lowercase letters, numbers, hyphens or underscores for the route ID");

  RETURN_IF_ERROR(check_candidate_count(route));

  if (!zun) {
    for (const auto& [model_id, settings] : route.model_settings) {
      if (settings.weight < 1 || settings.weight > kMaxWeight || settings.priority > kMaxPriority)
        return route_error("Weight must be between 1 and 10000; priority between 0 and 1000000");
    }
  }

  if (!(zun && route.all_models)) {
    // The views point into route.model_ids, which stays unchanged while the set lives; insert
    // reports false in `second` for an id already seen.
    std::set<std::string_view> seen;
    for (const std::string& id : route.model_ids) {
      if (!seen.insert(id).second || !detail::contains_id(config.models, id))
        return route_error("Invalid candidate model");
    }
  }
  return ok_status();
}

}  // namespace velmora::config
