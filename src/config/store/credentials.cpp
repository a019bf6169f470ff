/*
 * Reads, stores, moves and deletes secrets in the credentials table, with an in-memory cache in
 * front of the reads. A read asks the cache first, then notes the cache's generation, reads the
 * row, opens the value and offers the result back under that generation. set_credential and
 * delete_credential open a WriteScope before they touch the database, so a read that overlaps them
 * may return its value but cannot leave it in the cache. apply_credential_change runs on the
 * caller's connection and leaves both the scope and the transaction to the caller.
 */
#include "config/store/credentials.h"

#include <cstdio>

#include <openssl/crypto.h>

#include "config/store/store.h"
#include "platform/secret_protection.h"

namespace velmora::config {

namespace {

constexpr std::string_view kSelectCredential = "SELECT value FROM credentials WHERE account = ?1";
constexpr std::string_view kSelectAllCredentials = "SELECT account, value FROM credentials";
constexpr std::string_view kUpsertCredential =
    "INSERT INTO credentials (account, value) VALUES (?1, ?2) ON CONFLICT(account) DO UPDATE SET value = "
    "excluded.value";
constexpr std::string_view kDeleteCredential = "DELETE FROM credentials WHERE account = ?1";

// The statements of a provider save's credential change, as one transaction runs them.
constexpr std::string_view kCopyCredential =
    "INSERT OR REPLACE INTO credentials (account,value) SELECT ?2,value FROM credentials WHERE account=?1";
constexpr std::string_view kDeleteMovedCredential = "DELETE FROM credentials WHERE account=?1";
constexpr std::string_view kStoreCredential =
    "INSERT INTO credentials (account,value) VALUES (?1,?2) ON CONFLICT(account) DO UPDATE SET value=excluded.value";

// Any stored value in protected form (the marker is a plain prefix: no LIKE
// wildcards involved).
constexpr std::string_view kAnyProtectedValue =
    "SELECT 1 FROM credentials WHERE substr(value, 1, length(?1)) = ?1 LIMIT 1";

// A failed prepare, bind or step reads as false: the answer only decides whether a warning is
// printed, so it must not stop the store.
bool has_protected_values(sqlite::Connection& connection) {
  Result<sqlite::Statement> select = connection.prepare(kAnyProtectedValue);
  if (!select.ok() || !select->bind_all(platform::kProtectedPrefix).ok()) return false;
  return select->step().value_or(false);
}

// protect_secret, and one line on standard error when that creates the user's
// key while values sealed under a previous key are stored: those can no longer
// be opened, and without the line every such key would silently read as none.
Result<std::string> protect_for_storage(sqlite::Connection& connection, std::string_view secret) {
  ASSIGN_OR_RETURN(std::filesystem::path key_path, platform::credential_key_path());
  Result<platform::SecretKey> key = platform::load_secret_key(key_path, /*create=*/false);
  if (!key.ok()) {
    // Only a missing file leads to a new key. Any other failure is returned, so no key is made
    // while an unreadable one may still exist.
    if (key.error().kind != ErrorKind::not_found) return std::move(key).error();
    // Looked up before the caller stores its new value, which would itself match the prefix.
    const bool orphaned = has_protected_values(connection);
    key = platform::load_secret_key(key_path, /*create=*/true);
    if (!key.ok()) return std::move(key).error();
    if (orphaned) {
      std::fputs(
          "velmora: credential.key was missing and a new one was made; provider keys stored under the old key "
          "can no longer be read and must be entered again\n",
          stderr);
    }
  }
  Result<std::string> sealed = platform::seal_secret(*key, secret);
  // Reached whether sealing worked or not. OPENSSL_cleanse is used because a compiler may drop a
  // plain memset on memory that is not read again.
  OPENSSL_cleanse(key->data(), key->size());
  return sealed;
}

// The stored value of `account`: inner none when there is no row; none when the
// database could not be read.
std::optional<std::optional<std::string>> read_stored_value(const ConfigStore& store, std::string_view account) {
  Result<sqlite::Connection> connection = open_connection(store);
  if (!connection.ok()) return std::nullopt;
  Result<sqlite::Statement> select = connection->prepare(kSelectCredential);
  if (!select.ok() || !select->bind_all(account).ok()) return std::nullopt;
  Result<bool> row = select->step();
  if (!row.ok()) return std::nullopt;
  // An outer value holding an inner none: the row is known to be missing. A plain std::nullopt
  // here would say that the database could not be read, and the absence would never be remembered.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(select->column_text(0));
}

// The user's key file, as unprotect_secret reads it.
Result<platform::SecretKey> load_user_key() {
  ASSIGN_OR_RETURN(std::filesystem::path path, platform::credential_key_path());
  return platform::load_secret_key(path, /*create=*/false);
}

}  // namespace

// The mutex is held for the count alone, not for the life of the scope, so scopes may overlap.
// With two open, the first to end leaves open_writes_ at 1 and the cache stays shut until the
// second ends.
CredentialCache::WriteScope::WriteScope(CredentialCache& cache) : cache_(cache) {
  std::lock_guard lock(cache_.mu_);
  ++cache_.open_writes_;
  cache_.forget_locked();
}

CredentialCache::WriteScope::~WriteScope() {
  std::lock_guard lock(cache_.mu_);
  --cache_.open_writes_;
  // The second bump catches reads begun during the write. If the scope moved the generation from 4
  // to 5, a reader may note 5 and still see the old row; the end makes it 6, so remember() with 5
  // is dropped.
  cache_.forget_locked();
}

std::optional<std::optional<std::string>> CredentialCache::find(std::string_view account) const {
  std::lock_guard lock(mu_);
  if (open_writes_ != 0) return std::nullopt;
  // The map's std::less<> comparator allows a lookup by string_view without building a string.
  const auto it = secrets_.find(account);
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t CredentialCache::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void CredentialCache::remember(std::string_view account, std::uint64_t generation, std::optional<std::string> secret) {
  std::lock_guard lock(mu_);
  if (open_writes_ != 0 || generation != generation_) return;
  secrets_.insert_or_assign(std::string(account), std::move(secret));
}

// Requires mu_ to be held by the caller; locking it here would deadlock, as std::mutex is not
// recursive. Everything is cleared because a WriteScope does not know which account is written.
void CredentialCache::forget_locked() {
  ++generation_;
  secrets_.clear();
}

std::string provider_account(std::string_view provider_id) {
  std::string account = "provider:";
  account.append(provider_id);
  return account;
}

std::optional<std::optional<std::string>> cached_credential(const ConfigStore& store, std::string_view account) {
  return store.credentials.find(account);
}

std::optional<std::string> get_credential(const ConfigStore& store, std::string_view account) {
  if (std::optional<std::optional<std::string>> known = store.credentials.find(account)) return std::move(*known);
  // Must be taken before the row is read. Taken afterwards, it could already include a write that
  // finished in between, and the old value would be remembered as current.
  const std::uint64_t generation = store.credentials.generation();
  std::optional<std::optional<std::string>> stored = read_stored_value(store, account);
  // An unreadable database or key file is not remembered: the next read tries again.
  if (!stored) return std::nullopt;
  if (!*stored) {
    // Absence is remembered too, so asking again for an account without a key costs no database
    // work.
    store.credentials.remember(account, generation, std::nullopt);
    return std::nullopt;
  }
  Result<std::string> secret = platform::unprotect_secret(**stored);
  if (!secret.ok()) return std::nullopt;
  std::optional<std::string> opened;
  if (!secret->empty()) opened = std::move(secret).value();
  store.credentials.remember(account, generation, opened);
  return opened;
}

std::vector<bool> stored_credentials(const ConfigStore& store, const std::vector<std::string>& accounts) {
  // Starting from false lets the early returns below keep the cached answers and report the rest
  // as absent.
  std::vector<bool> found(accounts.size(), false);
  // Positions, not names, so that each answer lands in its own slot: for accounts a, b, c with
  // only b remembered, this holds 0 and 2.
  std::vector<std::size_t> unknown;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (std::optional<std::optional<std::string>> known = store.credentials.find(accounts[i])) {
      found[i] = known->has_value();
    } else {
      unknown.push_back(i);
    }
  }
  if (unknown.empty()) return found;

  // One generation covers the whole scan, so a write that starts or ends before a result is
  // remembered keeps that result out of the cache.
  const std::uint64_t generation = store.credentials.generation();
  // What cannot be read counts as absent and is not remembered, as in get_credential.
  Result<sqlite::Connection> connection = open_connection(store);
  if (!connection.ok()) return found;
  Result<sqlite::Statement> select = connection->prepare(kSelectAllCredentials);
  if (!select.ok()) return found;
  // A value that is not text reads as no row.
  std::map<std::string, std::optional<std::string>, std::less<>> stored;
  for (;;) {
    Result<bool> row = select->step();
    // A scan that breaks off is dropped whole: with half the rows, accounts not yet reached would
    // look absent and be remembered so.
    if (!row.ok()) return found;
    if (!*row) break;
    if (std::optional<std::string> account = select->column_text(0)) {
      stored.insert_or_assign(std::move(*account), select->column_text(1));
    }
  }

  std::optional<Result<platform::SecretKey>> key;  // read once, at the first protected value
  for (std::size_t i : unknown) {
    const std::string& account = accounts[i];
    const auto it = stored.find(account);
    if (it == stored.end() || !it->second) {
      store.credentials.remember(account, generation, std::nullopt);
      continue;
    }
    Result<std::string> secret = *it->second;
    if (platform::is_protected_secret(*it->second)) {
      // A failed load is kept in the optional as well, so the key file is tried once per call even
      // when many values are protected.
      if (!key) key.emplace(load_user_key());
      // Skips only this protected value; plain values later in the list need no key and are still
      // answered.
      if (!key->ok()) continue;
      secret = platform::unseal_secret(**key, *it->second);
    }
    if (!secret.ok()) continue;
    std::optional<std::string> opened;
    if (!secret->empty()) opened = std::move(secret).value();
    found[i] = opened.has_value();
    store.credentials.remember(account, generation, std::move(opened));
  }
  // The loop above has no return, so a loaded key is wiped here after its last use.
  if (key && key->ok()) OPENSSL_cleanse((*key)->data(), (*key)->size());
  return found;
}

Status set_credential(const ConfigStore& store, std::string_view account, std::string_view secret) {
  // Declared first and so destroyed last: the closing forget comes after the statement has
  // committed on its own and the connection is gone.
  CredentialCache::WriteScope writing(store.credentials);
  ASSIGN_OR_RETURN(sqlite::Connection connection, open_connection(store));
  Result<std::string> protected_value = protect_for_storage(connection, secret);
  if (!protected_value.ok()) return Error::with_context("save local credential", std::move(protected_value).error());
  Status stored = sqlite::execute_bound(connection, kUpsertCredential, account, *protected_value);
  if (!stored.ok()) return Error::with_context("save local credential", std::move(stored).error());
  return ok_status();
}

Status delete_credential(const ConfigStore& store, std::string_view account) {
  // Opened even if no row turns out to match; the cost is then an emptied cache and fresh reads.
  CredentialCache::WriteScope writing(store.credentials);
  ASSIGN_OR_RETURN(sqlite::Connection connection, open_connection(store));
  Status deleted = sqlite::execute_bound(connection, kDeleteCredential, account);
  if (!deleted.ok()) return Error::with_context("delete local credential", std::move(deleted).error());
  return ok_status();
}

Status apply_credential_change(sqlite::Connection& connection, const CredentialChange& change) {
  if (change.old_account != change.new_account) {
    // The copy must come before the delete, which removes its source. When the old account has no
    // row, the SELECT yields nothing and a value already under the new account stays.
    RETURN_IF_ERROR(sqlite::execute_bound(connection, kCopyCredential, change.old_account, change.new_account));
    RETURN_IF_ERROR(sqlite::execute_bound(connection, kDeleteMovedCredential, change.old_account));
  }
  // After the move, so that a new secret wins over the moved one. From provider:a to provider:b
  // with a secret, b first gets a's value, a is deleted, then b is overwritten; without a secret,
  // b keeps a's value.
  if (change.secret) {
    ASSIGN_OR_RETURN(std::string protected_value, protect_for_storage(connection, *change.secret));
    RETURN_IF_ERROR(sqlite::execute_bound(connection, kStoreCredential, change.new_account, protected_value));
  }
  return ok_status();
}

}  // namespace velmora::config
