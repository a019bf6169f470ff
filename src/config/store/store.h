#pragma once
// The settings store: the SQLite database that holds the configuration document
// (table app_meta, key 'config'), the credentials and the request log, and the
// one ConfigStore of the process through which the configuration is read and
// changed.
//
// Every store operation opens its own connection (open_connection) on the
// calling thread and closes it when it ends. The in-memory configuration always
// equals the stored row: a change is written first and installed only after the
// write succeeded; a change that fails (or throws) leaves memory and database
// as they were.
//
// The database is in WAL journal mode. A user command's save is durable when
// it returns (synchronous=FULL). Telemetry's configuration changes wait in
// `telemetry` (pending_changes.h) for the writer's next document save; a
// command's save starts from them, so it includes every one submitted before
// it.
//
// Errors with a context show the context as their message ("open Velmora
// database", "save Velmora configuration", ...) and keep the SQLite, file or
// JSON error as cause.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "common/result.h"
#include "config/records/app_config.h"
#include "config/store/config_lock.h"
#include "config/store/credentials.h"
#include "config/store/pending_changes.h"
#include "config/store/route_events.h"
#include "sqlite/sqlite.h"

namespace velmora::config {

// One per process, shared by reference-counted handles; holds no connection.
struct ConfigStore {
  ConfigStore(std::filesystem::path db_path, AppConfig initial) : path(std::move(db_path)), lock(std::move(initial)) {}

  const std::filesystem::path path;     // the database file
  ConfigLock lock;                      // the current configuration
  mutable CredentialCache credentials;  // remembered key reads (credentials.h)
  PendingChanges telemetry;             // telemetry's changes not yet stored
};

// Creates the file's directory (0700 for each level it creates), the database
// file (0600), switches it to WAL journal mode (a database in rollback-journal
// mode is converted in place, keeping its rows; the mode stays with the file)
// and creates the schema, then in one IMMEDIATE transaction loads the stored
// configuration or stores fresh_app_config, and runs the start-up migrations.
// Errors: "create Velmora data directory", "open Velmora database",
// "parse Velmora database configuration" (the stored row is left unchanged), or
// SQLite's own message; on any failure nothing of the transaction is stored.
Result<std::shared_ptr<ConfigStore>> open_store(const std::filesystem::path& path);

// A new connection to the store's file: read-write, created 0600 when missing,
// busy timeout 5 s, synchronous=FULL (a commit survives a power cut). For one
// operation on one thread. Errors: "open Velmora database", or SQLite's
// message when a setting cannot be applied.
Result<sqlite::Connection> open_connection(const ConfigStore& store);

// A connection for reading much of the request log: as open_connection, with
// the database file mapped into memory, so that its pages are read where the
// system's file cache holds them instead of being copied into SQLite's own
// cache first (a reading connection starts with an empty cache). Pages still
// in the write-ahead log are read from it as usual, and so are pages past the
// mapping bound SQLite was built with (2 GB in the usual builds): in a larger
// file the newest rows, which a page's poll reads, lie past it.
Result<sqlite::Connection> open_reading_connection(const ConfigStore& store);

// The telemetry writer's connection: as open_connection, but synchronous=NORMAL
// (a process crash or kill loses nothing committed; a power cut may lose the
// last commits), no automatic checkpoints (the writer runs them off the commit
// path), from 1 GiB of database on a page cache of a 24th of the file's size
// at the open (64 to 256 MiB, taken as pages are used), and `busy_timeout`.
Result<sqlite::Connection> open_telemetry_connection(const ConfigStore& store, std::chrono::milliseconds busy_timeout);

// The most bytes a write-ahead log keeps on disk once it has been checkpointed.
inline constexpr std::int64_t kJournalSizeLimit = 32 << 20;

// A full copy of the current configuration. Never blocks on a running change's
// database work.
AppConfig read_config(const ConfigStore& store);

namespace detail {
// The update_config shape: under the write lock, copy, run `change`, store the
// copy with one upsert statement, install it. An exception thrown by `change`
// is returned as an error and nothing is written.
Status update_config_impl(ConfigStore& store, const std::function<void(AppConfig&)>& change);
}  // namespace detail

// Runs `change` (AppConfig& -> R) on a copy under the write lock and stores the
// copy whatever `change` returned, then installs it. Returns `change`'s result
// (Status when R is void) once stored. Errors: open_connection's, the JSON
// writer's, "save Velmora configuration", or a thrown exception's message.
template <class F>
auto update_config(ConfigStore& store, F&& change) -> Result<std::invoke_result_t<F&, AppConfig&>> {
  using R = std::invoke_result_t<F&, AppConfig&>;
  if constexpr (std::is_void_v<R>) {
    return detail::update_config_impl(store, [&](AppConfig& config) { change(config); });
  } else {
    std::optional<R> result;
    RETURN_IF_ERROR(detail::update_config_impl(store, [&](AppConfig& config) { result.emplace(change(config)); }));
    return std::move(*result);
  }
}

// Runs `change` on a copy under the write lock; when it fails, returns its
// error and writes nothing. Otherwise, in one IMMEDIATE transaction, applies
// `credential` (apply_credential_change) and stores the copy, then installs it.
// Errors of the transaction carry SQLite's own message (no context); on any
// failure credentials, stored row and memory are as before.
Status update_config_with_credential(ConfigStore& store, const std::function<Status(AppConfig&)>& change,
                                     const std::optional<CredentialChange>& credential);

// Runs add_route_event (route_events.h) and stores the configuration as
// update_config does. A failure loses the event.
Status record_route_event(ConfigStore& store, RouteEvent event);

}  // namespace velmora::config
