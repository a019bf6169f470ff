#pragma once
// Reading another tool's provider database: cc-switch (".cc-switch/cc-switch.db",
// every row of `providers`) or Pellwick (".pellwick/pellwick.db", the app_meta
// row "models"), both under the home directory ($HOME read at each call).
//
// The file is opened read-only and closed before returning; nothing but the
// source file is touched. Blocking: run it on the blocking pool. Thread-safe.

#include <chrono>
#include <string_view>

#include "common/result.h"
#include "config/import/source_entries.h"

namespace velmora::config {

struct ImportReadOptions {
  // How long to wait while the other tool holds a lock that stops readers.
  std::chrono::milliseconds busy_timeout{5000};
};

// The candidates of `source` ("ccswitch" or "pellwick", exact) in source order,
// and the count of entries that gave none. Errors, each a complete sentence:
//   "Home directory unavailable"
//   "Unknown import source"
//   "Could not open the source database. Make sure the app is installed on this device."
//   "Could not read the source database: <reason>"  (locked, corrupt, another
//       schema, a column that is not text)
//   "Invalid Pellwick provider configuration"
Result<SourceCandidates> read_import_source(std::string_view source, const ImportReadOptions& options = {});

}  // namespace velmora::config
