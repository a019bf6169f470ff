/*
 * Turns each save or delete of a provider, model or route into a callback that edits a copy of the
 * configuration, which the store installs only after it is saved. Model changes and route deletes
 * go through update_config. Route saves and both provider changes run in a transaction, where the
 * callback comes first, then any credential step, then the document.
 */
#include "config/store/save_changes.h"

#include <algorithm>

#include "common/text.h"
#include "config/records/provider_save_rules.h"
#include "config/records/route_save_rules.h"
#include "config/store/store_transaction.h"

namespace velmora::config {

namespace {

constexpr std::string_view kDeleteProviderCredential = "DELETE FROM credentials WHERE account=?1";

void clear_baseline(std::optional<std::string>& baseline, const std::string& id) {
  // A baseline that names another model stays as it is.
  if (baseline && *baseline == id) baseline.reset();
}

}  // namespace

Status commit_model_save(ConfigStore& store, Model model) {
  // Two results come back: the outer one tells whether the document was saved, the inner one
  // whether the model passed its check.
  Result<Status> outcome = update_config(store, [&](AppConfig& config) -> Status {
    RETURN_IF_ERROR(apply_model_save(config, model));
    auto same =
        std::find_if(config.models.begin(), config.models.end(), [&](const Model& m) { return m.id == model.id; });
    // With models a, b and c, saving b overwrites the second entry, while saving d appends a
    // fourth.
    if (same != config.models.end()) {
      *same = std::move(model);
    } else {
      config.models.push_back(std::move(model));
    }
    return ok_status();
  });
  if (!outcome.ok()) return std::move(outcome).error();
  return std::move(outcome).value();
}

Status commit_model_delete(ConfigStore& store, const std::string& id) {
  return update_config(store, [&](AppConfig& config) {
    remove_model(config.models, id);
    for (RouteRule& route : config.routes) {
      remove_string(route.model_ids, id);
      route.model_settings.erase(id);
      if (route.automatic_policy) clear_baseline(route.automatic_policy->savings_baseline_model_id, id);
    }
    clear_baseline(config.policy.savings_baseline_model_id, id);
  });
}

Status commit_route_delete(ConfigStore& store, const std::string& id) {
  return update_config(store, [&](AppConfig& config) { remove_route(config.routes, id); });
}

Status commit_provider_delete(ConfigStore& store, const std::string& id) {
  const std::string account = provider_account(id);
  detail::TransactionChange shape;
  shape.change = [&](AppConfig& config) {
    remove_provider(config.providers, id);
    remove_provider_models(config.models, id);
    return ok_status();
  };
  // Runs before the document is written; for a provider without a key the DELETE matches no row
  // and still succeeds.
  shape.credential_step = [&](sqlite::Connection& connection) {
    return sqlite::execute_bound(connection, kDeleteProviderCredential, account);
  };
  // Whichever statement fails (a locked database fails the key delete first,
  // even for a provider without a key), the change failed to save.
  shape.save_context = detail::kSaveContext;
  return detail::update_config_in_transaction(store, shape);
}

Status commit_route_save(ConfigStore& store, RouteRule route, const std::optional<std::string>& previous_id,
                         bool creating) {
  // Moving `route` inside the callback relies on the store calling it at most once per update.
  return update_config_with_credential(
      store, [&](AppConfig& config) { return apply_route_save(config, std::move(route), previous_id, creating); },
      std::nullopt);
}

Status commit_provider_save(ConfigStore& store, Provider provider, const std::optional<std::string>& previous_id,
                            bool creating, bool add_test_model, std::string_view api_key) {
  CredentialChange credential;
  // Renaming a to b gives "provider:a" and "provider:b"; without a previous id both accounts are
  // the same. They are set here because the callback below moves `provider` away.
  credential.old_account = provider_account(previous_id ? *previous_id : provider.id);
  credential.new_account = provider_account(provider.id);
  if (std::string_view key = trim_white_space(api_key); !key.empty()) credential.secret = std::string(key);
  // The credential is passed even when no key was given, so that a rename still carries the stored
  // key along.
  return update_config_with_credential(
      store,
      [&](AppConfig& config) -> Status {
        // The rules run here, not in the command: under the write lock and
        // before any database work, so a provider whose id or URL breaks them
        // stays out of the document and the credential accounts whoever calls.
        RETURN_IF_ERROR(validate_provider(provider));
        return apply_provider_save(config, std::move(provider), previous_id, creating, add_test_model);
      },
      credential);
}

}  // namespace velmora::config
