#pragma once
// The change rules for saving and removing routes, and the check of a routing
// policy before it is saved or tested.
//
// The change functions work on the caller's private copy of the configuration
// under its write lock; they take no lock themselves. Ids are compared byte for
// byte. Every failure is an Error of kind invalid_argument whose message is the
// user-facing sentence.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/records/app_config.h"

namespace velmora::config {

// Saves `route` into `config`. First drops from the route the model ids that
// name no configured model and the model_settings entries of ids no longer
// listed, then runs validate_route (whose message it returns). `previous_id` is
// the id the route had before an edit; `creating` refuses an id that is taken.
// A rename keeps the route's position and rebinds agent selections and
// catalogue entries that named the previous id.
// Errors: validate_route's messages, "Route no longer exists",
// "Route ID already exists". On error `config` is unchanged.
Status apply_route_save(AppConfig& config, RouteRule route, const std::optional<std::string>& previous_id,
                        bool creating);

// Checks the policy's zun_endpoint: it must parse as a URL ("Invalid Zun
// endpoint"), use https, or http to the host localhost, 127.0.0.1 or [::1] as
// the parser writes it, and carry no user name or password ("Zun endpoint must
// use HTTPS or loopback HTTP without embedded credentials"). Nothing else of
// the policy is examined and the endpoint is not rewritten.
Status validate_policy(const RoutingPolicy& policy);

// Removes every route whose id equals `id`, keeping the order of the rest.
void remove_route(std::vector<RouteRule>& routes, std::string_view id);

// Removes every element equal to `text`, keeping the order of the rest.
void remove_string(std::vector<std::string>& list, std::string_view text);

}  // namespace velmora::config
