#pragma once
// The provider import: read a source, then add each candidate that is not
// configured yet, with its key.
//
// Each candidate's "already configured?" check, key write and append run under
// one write lock in one transaction (commit_imported_provider), so a provider
// saved at the same moment is neither duplicated nor robbed of its key, and a
// failed entry leaves no key behind. Providers added before a failure stay;
// the import as a whole is not one transaction. Blocking (database work):
// callers run it off the I/O threads. Thread-safe.

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "config/import/import_source.h"
#include "config/store/store.h"

namespace velmora::config {

struct ImportResult {
  std::uint64_t imported = 0;  // providers added
  std::uint64_t skipped = 0;   // entries that gave no candidate, plus candidates already configured
  config::AppConfig config;    // the configuration after the import
};

// Imports from `source`. Errors: read_import_source's (nothing changed then),
// "Could not read import source" when the read throws, and, after `n`
// providers were added, "Could not store credentials. n providers imported
// before this error." or "Could not save provider. n providers imported before
// this error.".
Result<ImportResult> import_providers(config::ConfigStore& store, std::string_view source,
                                      const ImportReadOptions& options = {});

}  // namespace velmora::config
