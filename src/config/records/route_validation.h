#pragma once
// The rules a route must pass before it is saved, and before routing treats a
// bound route as usable.

#include "common/result.h"
#include "config/records/app_config.h"

namespace velmora::config {

// Checks `route` against the models of `config`; the first failing check is the
// result (an Error of kind invalid_argument), in this order:
//   1. a zun route's own policy has a decision preference other than "",
//      "cost", "speed", "quality", "balanced": "Unknown decision preference"
//   2. id not 1 to 64 of a-z, 0-9, "_", "-":
//      "Use lowercase letters, numbers, hyphens or underscores for the route ID"
//   3. strategy not "fixed", "round_robin", "zun": "Unknown routing strategy";
//      fixed without exactly one model, round_robin without any, zun without
//      any and without all_models: "Select one model for a fixed route, or
//      multiple candidates for other strategies"
//   4. except for zun, a model_settings entry (listed model or not) with weight
//      outside 1..10000 or priority above 1000000:
//      "Weight must be between 1 and 10000; priority between 0 and 1000000"
//   5. except for zun with all_models, a model id listed twice or naming no
//      configured model: "Invalid candidate model"
// Comparisons are exact and case-sensitive. Changes nothing; thread-safe.
Status validate_route(const AppConfig& config, const RouteRule& route);

}  // namespace velmora::config
