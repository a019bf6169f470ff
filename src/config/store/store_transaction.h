#pragma once
// Internal to the store: the transaction shape shared by the changes that also
// touch the credentials table (provider and route saves, provider delete), and
// the statement and context of a configuration save, shared with the telemetry
// writer.

#include <functional>
#include <string_view>

#include "common/result.h"
#include "config/store/store.h"

namespace velmora::config::detail {

// The single-statement save of update_config, record_route_event and the
// telemetry writer's batches.
inline constexpr std::string_view kUpsertConfig =
    "INSERT INTO app_meta (key, value) VALUES ('config', ?1) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// The context of a failed configuration save.
inline constexpr const char* kSaveContext = "save Velmora configuration";

struct TransactionChange {
  // Runs on the copy under the write lock; a failure ends the change before any
  // connection is opened.
  std::function<Status(AppConfig&)> change;
  // Runs on the transaction's connection before the configuration upsert.
  std::function<Status(sqlite::Connection&)> credential_step;
  // Context for every failure after BEGIN (the credential step, the
  // configuration upsert, COMMIT); none keeps SQLite's message.
  const char* save_context = nullptr;
};

// Under the write lock: copy, change, then BEGIN IMMEDIATE, credential step,
// upsert, COMMIT, and only then install the copy. Any failure after BEGIN rolls
// back. An exception from the change or the step is returned as an error.
Status update_config_in_transaction(ConfigStore& store, const TransactionChange& change);

}  // namespace velmora::config::detail
