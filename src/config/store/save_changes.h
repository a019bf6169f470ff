#pragma once
// The named configuration changes that run the save rules of providers, models
// and routes, and the deletes. Thread-safe; on any error nothing changed in
// memory, in the configuration row or in the credentials.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/store/store.h"

namespace velmora::config {

// apply_model_save checks `model` against the copy; when it passes, the model
// replaces the first model with its id (in place) or is appended. The document
// is stored either way (update_config). Returns the save error when there is
// one, else the check's failure, else success.
Status commit_model_save(ConfigStore& store, Model model);

// Removes the model `id` everywhere: from `models`, from every route's
// `model_ids` and `model_settings`, and as the savings baseline of the policy
// and of each route's automatic policy.
Status commit_model_delete(ConfigStore& store, const std::string& id);

// Removes every route with this id.
Status commit_route_delete(ConfigStore& store, const std::string& id);

// Removes the provider `id` and its models, and deletes its stored key
// ("provider:" + id) in the same IMMEDIATE transaction, so a later provider with
// that id cannot inherit the key. Errors: open_connection's, or "save Velmora
// configuration" for any failed statement (the key delete, the upsert, BEGIN,
// COMMIT), with SQLite's error as cause.
Status commit_provider_delete(ConfigStore& store, const std::string& id);

// apply_route_save with the command's route, previous id and creating flag, in
// one IMMEDIATE transaction with no credential change. Errors: the save rule's
// message, or SQLite's.
Status commit_route_save(ConfigStore& store, RouteRule route, const std::optional<std::string>& previous_id,
                         bool creating);

// validate_provider, then apply_provider_save, then in the same IMMEDIATE
// transaction moves the stored key from "provider:" + (previous id, else the
// provider's id) to "provider:" + the saved id, and stores `api_key` (trimmed)
// there when it is not blank. The caller trims the provider's id before the
// call (the rules test it as given: an id with surrounding spaces fails
// validate_provider). Errors: the rules' messages (validate_provider's first),
// or SQLite's.
Status commit_provider_save(ConfigStore& store, Provider provider, const std::optional<std::string>& previous_id,
                            bool creating, bool add_test_model, std::string_view api_key);

}  // namespace velmora::config
