#pragma once
// Turning what a client names into a virtual model name.
//
// Virtual names: "velmora/auto", "velmora/model/<model id>" and
// "velmora/<route id>". A model's public id is "<provider id>/<upstream model
// id>", the name agents are offered. All comparisons are exact, byte for byte.
// Pure functions over a configuration or the part of it left to a request;
// thread-safe.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/records/app_config.h"
#include "config/records/virtual_names.h"

namespace velmora::routing {

using config::kAutoVirtualName;
using config::kVirtualModelPrefix;
using config::kVirtualPrefix;

// "<provider id>/<upstream model id>".
std::string public_model_id(const config::Model& model);

// The virtual name for `requested` (a binding or a body's model field):
//   none -> none;
//   "velmora/model/<configured id>" (enabled or not) and "velmora/<anything>"
//   other than the model/ and route/ forms -> unchanged (routes are not looked up);
//   "auto" -> "velmora/auto";
//   otherwise the first of these lookups that finds something decides: public
//   id; configured id or upstream id; "[velmora/]route/<existing route id>" ->
//   "velmora/<route id>"; "[velmora/]model/<upstream or public id>".
// One model found gives "velmora/model/<its id>". Errors: "Ambiguous model: ..."
// when a lookup finds several, "Unknown model: ..." when none finds anything.
Result<std::optional<std::string>> resolve_requested_model(const config::AppConfig& config,
                                                           std::optional<std::string_view> requested);
// The same over the models and routes left to a request (references into its
// configuration).
Result<std::optional<std::string>> resolve_requested_model(std::span<const config::Model* const> models,
                                                           std::span<const config::RouteRule> routes,
                                                           std::optional<std::string_view> requested);

// Whether resolve_requested_model gives `requested` back as it is, which a
// caller can then keep without a copy. Routes play no part in that answer.
bool resolves_unchanged(const config::AppConfig& config, std::string_view requested);
bool resolves_unchanged(std::span<const config::Model* const> models, std::string_view requested);

}  // namespace velmora::routing
