#pragma once
// Credentials: provider API keys and the cloud decision key, one row per account
// in the `credentials` table, stored in protected form (platform secret
// protection; sealed under the user's key, never bound to the account name, so
// a value moved to another account stays readable). A plain value written by an
// older database reads back unchanged. An empty secret counts as absent.
//
// The three single-statement operations open their own connection and hold no
// lock of the system; concurrent callers are coordinated by SQLite alone.
// Secrets are never logged and never part of an error message.
//
// Storing a secret creates the user's key file when it is missing; when the
// table then already holds protected values (sealed under a lost key), one
// line saying so goes to standard error, since those values now read as none.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sqlite/sqlite.h"

namespace velmora::config {

struct ConfigStore;

// The account of a provider's key: "provider:" followed by its id.
std::string provider_account(std::string_view provider_id);
// The account of the cloud decision service's key.
inline constexpr std::string_view kCloudAccount = "velmora-cloud";

// Moves and stores a provider key inside the transaction of a provider save.
struct CredentialChange {
  std::string old_account;            // where the key was stored
  std::string new_account;            // where it belongs now
  std::optional<std::string> secret;  // a new key to store under new_account
};

// The secret of `account`, or none: also when the database cannot be read, the
// row is missing or not text, the protected value cannot be opened (damaged or
// sealed under another key), or the secret is empty.
std::optional<std::string> get_credential(const ConfigStore& store, std::string_view account);

// Stores `secret` (protected) under `account`, replacing a previous one.
// Errors: open_connection's, or "save local credential".
Status set_credential(const ConfigStore& store, std::string_view account, std::string_view secret);

// Removes `account`; an account without a row is no error.
// Errors: open_connection's, or "delete local credential".
Status delete_credential(const ConfigStore& store, std::string_view account);

// On `connection`, inside the caller's transaction: when the accounts differ,
// copies the old account's stored value (as stored) to the new one and deletes
// the old row; then, when a secret is given, stores it protected under the new
// account. Returns the first failure, without context.
Status apply_credential_change(sqlite::Connection& connection, const CredentialChange& change);

}  // namespace velmora::config
