/*
 * Builds a TransactionChange whose change callback checks and appends the provider and whose
 * credential step writes the key, then has update_config_in_transaction run both. The callbacks
 * set two captured flags, because the returned Status alone does not tell which of them stopped
 * the change.
 */
#include "config/store/provider_import_change.h"

#include "config/store/store_transaction.h"

namespace velmora::config {

ImportCommit commit_imported_provider(ConfigStore& store, Provider provider, std::string_view api_key,
                                      const std::function<bool(const AppConfig&)>& already_configured) {
  bool exists = false;
  bool key_failed = false;
  // Worked out before the change callback moves `provider` away, since the credential step runs
  // after that move.
  const std::string account = provider_account(provider.id);

  detail::TransactionChange shape;
  shape.change = [&](AppConfig& config) -> Status {
    if (already_configured(config)) {
      exists = true;
      // Ends the change before any connection is opened; reported as a skip below.
      return make_error("provider already configured");
    }
    config.providers.push_back(std::move(provider));
    return ok_status();
  };
  if (!api_key.empty()) {
    shape.credential_step = [&](sqlite::Connection& connection) -> Status {
      Status stored = apply_credential_change(connection, CredentialChange{account, account, std::string(api_key)});
      key_failed = !stored.ok();
      return stored;
    };
  }

  Status result = detail::update_config_in_transaction(store, shape);
  // Tested before the result, because a skip also comes back as a failed Status.
  if (exists) return ImportCommit{ImportCommitOutcome::already_configured, std::nullopt};
  if (result.ok()) return ImportCommit{ImportCommitOutcome::added, std::nullopt};
  return ImportCommit{key_failed ? ImportCommitOutcome::key_not_stored : ImportCommitOutcome::provider_not_saved,
                      std::move(result).error()};
}

}  // namespace velmora::config
