#pragma once
// The store change of one imported provider: the "already configured?" check,
// the key write and the append, under one write lock and in one transaction, so
// that a provider saved concurrently can neither be duplicated nor lose its key
// to the import. A failure rolls back the key with the provider; no other key
// is ever touched. Thread-safe.

#include <functional>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "config/store/store.h"

namespace velmora::config {

enum class ImportCommitOutcome {
  added,               // key (when given) and provider stored, configuration installed
  already_configured,  // `already_configured` held for the current configuration; nothing written
  key_not_stored,      // the key write failed; nothing stored
  provider_not_saved,  // any other failure (connection, document save, commit); nothing stored
};

struct ImportCommit {
  ImportCommitOutcome outcome = ImportCommitOutcome::added;
  std::optional<Error> error;  // set for the two failures
};

// Under the write lock: when `already_configured(current configuration)` is
// true, changes nothing. Otherwise, in one IMMEDIATE transaction, stores
// `api_key` (protected) under "provider:" + provider.id when it is not empty,
// appends `provider` to `providers` and stores the document; the copy is
// installed after COMMIT. The caller validated `provider` and trimmed the key.
ImportCommit commit_imported_provider(ConfigStore& store, Provider provider, std::string_view api_key,
                                      const std::function<bool(const AppConfig&)>& already_configured);

}  // namespace velmora::config
