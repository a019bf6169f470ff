/*
 * Maps the model text a client sends to one virtual name, or to an error when it fits several
 * models or none. Both public overloads hand over to one template, so a whole configuration and a
 * request's list of pointers go through the same steps. Names that need no rewriting leave first,
 * by the same test that resolves_unchanged exposes. The rest pass through a chain of lookups in
 * which a later one runs only while nothing has been found. The pointers collected on the way
 * refer into the caller's models and are used only during the call.
 */
#include "routing/router/model_resolution.h"

#include <vector>

#include "config/records/app_config_lookup.h"

namespace velmora::routing {

namespace {

constexpr std::string_view kRouteForm = "route/";
constexpr std::string_view kModelForm = "model/";

bool has_prefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

// Whether "<provider_id>/<model_id>" equals `name`, without building the text.
bool public_id_equals(const config::Model& m, std::string_view name) {
  // The size test comes first because it keeps the index and the substr below in range. The split
  // point comes from the provider id, not from a search for a slash, so provider "ab" with model
  // "x/y" matches "ab/x/y".
  return name.size() == m.provider_id.size() + 1 + m.model_id.size() && name.starts_with(m.provider_id) &&
         name[m.provider_id.size()] == '/' && name.substr(m.provider_id.size() + 1) == m.model_id;
}

const config::Model* as_pointer(const config::Model& m) {
  return &m;
}
const config::Model* as_pointer(const config::Model* m) {
  return m;
}

// `models` holds records or references to them.
template <class Models, class Pred>
std::vector<const config::Model*> models_where(const Models& models, Pred pred) {
  std::vector<const config::Model*> found;
  // The entry must be bound by reference: for a list of records its address is kept in the result,
  // and a copy would dangle. Lists of pointers must hold no null, since each one is dereferenced.
  for (const auto& entry : models) {
    const config::Model* m = as_pointer(entry);
    if (pred(*m)) found.push_back(m);
  }
  return found;
}

// Whether `parsed` is a name the resolution gives back as it is: a model id
// found among `models`, or a virtual name of neither the model nor the route/ form.
template <class Models>
bool kept_as_is(const Models& models, const std::optional<config::VirtualName>& parsed) {
  if (!parsed) return false;
  // A model form with an unconfigured id is not kept, so the later lookups can still read its tail
  // as an upstream or public id.
  if (parsed->kind == config::VirtualKind::model) return config::find_model(models, parsed->id) != nullptr;
  return parsed->kind != config::VirtualKind::route_alias;
}

// The resolution over `models` (records or references to them) and `routes`.
template <class Models>
Result<std::optional<std::string>> resolve_among(const Models& models, std::span<const config::RouteRule> routes,
                                                 std::optional<std::string_view> requested) {
  if (!requested) return std::optional<std::string>();
  const std::string_view name = *requested;

  const std::optional<config::VirtualName> parsed = config::parse_virtual_name(name);
  if (kept_as_is(models, parsed)) return std::optional<std::string>(std::in_place, name);
  if (name == "auto") return std::optional<std::string>(std::string(kAutoVirtualName));

  // Public ids are tried alone, so "a/b" naming one model's provider and upstream id is not made
  // ambiguous by another model whose configured id is "a/b".
  std::vector<const config::Model*> found =
      models_where(models, [&](const config::Model& m) { return public_id_equals(m, name); });
  if (found.empty()) {
    // Both ids weigh the same: configured id "m" on one model and upstream id "m" on another give
    // two hits and an ambiguity error. A model matching by both counts once.
    found = models_where(models, [&](const config::Model& m) { return m.id == name || m.model_id == name; });
  }
  if (found.empty()) {
    std::string_view rest = name;
    if (has_prefix(rest, kVirtualPrefix)) rest.remove_prefix(kVirtualPrefix.size());
    if (has_prefix(rest, kRouteForm)) {
      const std::string_view route_id = rest.substr(kRouteForm.size());
      // An unknown route id falls through to the unknown model error, because a text starting with
      // "route/" cannot match the model form below.
      if (const config::RouteRule* route = config::find_route(routes, route_id)) {
        return std::optional<std::string>(config::virtual_name(route->id));
      }
    }
    if (has_prefix(rest, kModelForm)) {
      const std::string_view target = rest.substr(kModelForm.size());
      found = models_where(models,
                           [&](const config::Model& m) { return m.model_id == target || public_id_equals(m, target); });
    }
  }

  if (found.size() == 1) {
    // The configured id is used, so resolving the result again over the same models returns it
    // unchanged.
    return std::optional<std::string>(config::virtual_model_name(found.front()->id));
  }
  if (found.size() > 1) {
    return make_error(
        std::string("Ambiguous model: ").append(name) + ". Use <provider>/<model> to select a provider explicitly.",
        ErrorKind::invalid_argument);
  }
  return make_error(std::string("Unknown model: ").append(name) + ". Use a configured model or an velmora/ route ID.",
                    ErrorKind::not_found);
}

}  // namespace

// The layout must stay in step with public_id_equals, which compares against this text without
// building it.
std::string public_model_id(const config::Model& model) {
  std::string out;
  out.reserve(model.provider_id.size() + 1 + model.model_id.size());
  out += model.provider_id;
  out += '/';
  out += model.model_id;
  return out;
}

Result<std::optional<std::string>> resolve_requested_model(const config::AppConfig& config,
                                                           std::optional<std::string_view> requested) {
  return resolve_among(std::span<const config::Model>(config.models), config.routes, requested);
}

Result<std::optional<std::string>> resolve_requested_model(std::span<const config::Model* const> models,
                                                           std::span<const config::RouteRule> routes,
                                                           std::optional<std::string_view> requested) {
  return resolve_among(models, routes, requested);
}

// False does not promise that the name resolves: unknown and ambiguous names give false too.
bool resolves_unchanged(const config::AppConfig& config, std::string_view requested) {
  return kept_as_is(std::span<const config::Model>(config.models), config::parse_virtual_name(requested));
}

bool resolves_unchanged(std::span<const config::Model* const> models, std::string_view requested) {
  return kept_as_is(models, config::parse_virtual_name(requested));
}

}  // namespace velmora::routing
