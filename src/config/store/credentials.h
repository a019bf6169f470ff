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
//
// Reads are remembered per store (CredentialCache, in the ConfigStore): a
// request's key read then costs no database work and no file read. Every write
// of the credentials table runs inside a CredentialCache::WriteScope, which
// forgets everything when it starts and again when it ends (after the commit),
// and no read fills the cache while a write is open; so a changed or deleted
// key takes effect on the next read. A write made by another process, or by
// raw SQL outside a write scope, is not seen until the next scoped write.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sqlite/sqlite.h"

namespace velmora::config {

struct ConfigStore;

// The opened secrets of a store's accounts (or their known absence). Thread-safe;
// every section holds its mutex briefly and does no I/O.
class CredentialCache {
 public:
  CredentialCache() = default;
  CredentialCache(const CredentialCache&) = delete;
  CredentialCache& operator=(const CredentialCache&) = delete;

  // Held around every write of the credentials table, until its commit.
  class WriteScope {
   public:
    explicit WriteScope(CredentialCache& cache);
    ~WriteScope();
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;

   private:
    CredentialCache& cache_;
  };

  // The remembered secret of `account` (inner none: known absent), or none when
  // it is not remembered.
  std::optional<std::optional<std::string>> find(std::string_view account) const;
  // The position of the cache before a read of the database.
  std::uint64_t generation() const;
  // Remembers what a read begun at `generation` found, unless a write started
  // or ended since then or is still open.
  void remember(std::string_view account, std::uint64_t generation, std::optional<std::string> secret);

 private:
  void forget_locked();

  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;  // bumped when a write starts and when it ends
  unsigned open_writes_ = 0;
  std::map<std::string, std::optional<std::string>, std::less<>> secrets_;
};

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
// Remembered reads come from the store's cache; others are read and remembered.
std::optional<std::string> get_credential(const ConfigStore& store, std::string_view account);

// For each of `accounts`, whether get_credential would find a key. Remembered
// reads answer from the cache; the others come from one statement on one
// connection, opened under one read of the key file, and are remembered. The
// secrets themselves are not returned.
std::vector<bool> stored_credentials(const ConfigStore& store, const std::vector<std::string>& accounts);

// The secret of `account` when the store's cache remembers it (inner none: known
// absent), or none when only get_credential can tell. Does no I/O: safe on an
// I/O thread.
std::optional<std::optional<std::string>> cached_credential(const ConfigStore& store, std::string_view account);

// Stores `secret` (protected) under `account`, replacing a previous one.
// Errors: open_connection's, or "save local credential".
Status set_credential(const ConfigStore& store, std::string_view account, std::string_view secret);

// Removes `account`; an account without a row is no error.
// Errors: open_connection's, or "delete local credential".
Status delete_credential(const ConfigStore& store, std::string_view account);

// On `connection`, inside the caller's transaction, which holds a
// CredentialCache::WriteScope of the store until it has committed or rolled back: when the accounts differ,
// copies the old account's stored value (as stored) to the new one and deletes
// the old row; then, when a secret is given, stores it protected under the new
// account. Returns the first failure, without context.
Status apply_credential_change(sqlite::Connection& connection, const CredentialChange& change);

}  // namespace velmora::config
