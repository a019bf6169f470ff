#include "config/store/store.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "config/store/migrations.h"
#include "config/store/store_transaction.h"
#include "platform/data_dir.h"
#include "platform/file_util.h"
#include "sqlite/log_batching.h"

namespace velmora::config {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kBusyTimeout{5000};

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS app_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS credentials (account TEXT PRIMARY KEY, value TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS request_logs (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, data TEXT NOT NULL); "
    "CREATE INDEX IF NOT EXISTS request_logs_created ON request_logs(created_at);";
constexpr std::string_view kSelectConfig = "SELECT value FROM app_meta WHERE key = 'config'";
constexpr std::string_view kInsertConfig = "INSERT INTO app_meta (key, value) VALUES ('config', ?1)";
// The same save inside the transaction of update_config_with_credential.
constexpr std::string_view kUpsertConfigInTransaction =
    "INSERT INTO app_meta (key,value) VALUES ('config',?1) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

using detail::kSaveContext;
using detail::kUpsertConfig;

Error exception_error(const char* what) {
  return make_error(std::string("configuration change failed: ") + what);
}
// For a thrown value that is not a std::exception: it must not leave the store either.
Error unknown_exception_error() {
  return make_error("configuration change failed: unknown exception");
}

// Settings of every connection of ours: a checkpointed log is cut back to
// kJournalSizeLimit (a long reader can make it grow meanwhile).
constexpr std::string_view kConnectionPragmas = "PRAGMA journal_size_limit = 33554432";
constexpr std::string_view kCommandPragmas = "PRAGMA synchronous = FULL";
// More than SQLite maps: it caps the size at its build's bound (2 GB for the
// system library), which holds a log of a million rows; pages past it are
// read as without a map.
constexpr std::string_view kReadingPragmas = "PRAGMA synchronous = FULL; PRAGMA mmap_size = 4294967296";
constexpr std::string_view kTelemetryPragmas = "PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0";
// Every log row lands on a random leaf of the id index, which SQLite's default
// 2 MB cache reads back for nearly every row once the log is large. The index
// of realistic rows takes about a 30th of the file, so the cache holds a 24th
// of it (the index and the pages around it), from 64 MiB (the index of about
// 1.3 million rows) up to 256 MiB; pages are taken as they are used. With a
// fixed 64 MiB, a log of 3 million rows read back most rows' leaf.
// Only from 1 GiB on: SQLite moves a page it drops to the page number of its
// lock byte (at 1 GiB), and while the file is smaller every commit then walks
// the whole cache, which with 64 MiB costs more than the reads it saves.
constexpr std::uintmax_t kLargeCacheFromBytes = std::uintmax_t{1} << 30;
constexpr std::uintmax_t kLargeCacheShare = 24;
constexpr std::uintmax_t kLargeCacheMinKiB = 65536;
constexpr std::uintmax_t kLargeCacheMaxKiB = 262144;

// The writer's cache for a database file of `bytes` (at least kLargeCacheFromBytes).
std::string large_cache_pragma(std::uintmax_t bytes) {
  const std::uintmax_t kib = std::clamp(bytes / kLargeCacheShare / 1024, kLargeCacheMinKiB, kLargeCacheMaxKiB);
  return "PRAGMA cache_size = -" + std::to_string(kib);
}
static_assert(kJournalSizeLimit == 33554432);

Result<sqlite::Connection> open_connection_at(const fs::path& path, std::chrono::milliseconds busy_timeout,
                                              std::string_view pragmas, const char* vfs = nullptr) {
  // SQLite would create a missing file with 0644; create it private first.
  // Its -wal and -shm files take the database file's mode.
  Result<bool> created = platform::ensure_private_file(path);
  if (!created.ok()) return Error::with_context("open Velmora database", std::move(created).error());
  Result<sqlite::Connection> connection = sqlite::Connection::open(
      path.string(), sqlite::kReadWrite | sqlite::kCreate | sqlite::kUri | sqlite::kNoMutex, vfs);
  if (!connection.ok()) return Error::with_context("open Velmora database", std::move(connection).error());
  RETURN_IF_ERROR(connection->set_busy_timeout(busy_timeout));
  RETURN_IF_ERROR(connection->execute(kConnectionPragmas));
  RETURN_IF_ERROR(connection->execute(pragmas));
  return connection;
}

// Set once; the file keeps it. Another program holding the database in
// rollback mode can keep the switch from happening: the store then works in
// the mode the file has, and says so.
void switch_to_wal(sqlite::Connection& connection) {
  Result<std::optional<std::string>> mode = sqlite::query_text(connection, "PRAGMA journal_mode = WAL");
  if (mode.ok() && *mode == std::optional<std::string>("wal")) return;
  const std::string why = mode.ok() ? "the journal mode stays " + mode->value_or("unknown") : mode.error().message;
  std::fprintf(stderr, "velmora: the database could not switch to WAL journal mode: %s\n", why.c_str());
}

// The start's reading of the document: load or create it, then migrate it.
Result<AppConfig> load_and_migrate(sqlite::Connection& connection) {
  AppConfig config;
  {
    ASSIGN_OR_RETURN(sqlite::Statement select, connection.prepare(kSelectConfig));
    ASSIGN_OR_RETURN(bool found, select.step());
    if (found) {
      std::optional<std::string> text = select.column_text(0);
      if (!text) return make_error("the stored configuration is not text");
      Result<AppConfig> parsed = parse_app_config(*text);
      if (!parsed.ok()) return Error::with_context("parse Velmora database configuration", std::move(parsed).error());
      config = std::move(parsed).value();
    } else {
      config = fresh_app_config();
      ASSIGN_OR_RETURN(std::string json, app_config_to_json(config));
      RETURN_IF_ERROR(sqlite::execute_bound(connection, kInsertConfig, json));
    }
  }
  RETURN_IF_ERROR(run_startup_migrations(connection, config));
  return config;
}

Status save_document(sqlite::Connection& connection, std::string_view upsert, const AppConfig& config) {
  ASSIGN_OR_RETURN(std::string json, app_config_to_json(config));
  return sqlite::execute_bound(connection, upsert, json);
}

}  // namespace

Result<std::shared_ptr<ConfigStore>> open_store(const fs::path& path) {
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    Status made = platform::create_private_directories(parent, 0700);
    if (!made.ok()) return Error::with_context("create Velmora data directory", std::move(made).error());
  }
  ASSIGN_OR_RETURN(sqlite::Connection connection, open_connection_at(path, kBusyTimeout, kCommandPragmas));
  RETURN_IF_ERROR(connection.execute(kSchema));
  RETURN_IF_ERROR(sqlite::begin(connection, sqlite::TransactionMode::immediate));

  Result<AppConfig> config = [&]() -> Result<AppConfig> {
    try {
      ASSIGN_OR_RETURN(AppConfig loaded, load_and_migrate(connection));
      RETURN_IF_ERROR(sqlite::commit(connection));
      return loaded;
    } catch (const std::exception& e) {
      return make_error(std::string("could not load the configuration: ") + e.what());
    } catch (...) {
      return make_error("could not load the configuration: unknown exception");
    }
  }();
  if (!config.ok()) {
    sqlite::rollback_quietly(connection);
    return std::move(config).error();
  }
  // Only once the file has proved readable: a damaged one is left as found.
  switch_to_wal(connection);
  return std::make_shared<ConfigStore>(path, std::move(config).value());
}

Result<sqlite::Connection> open_connection(const ConfigStore& store) {
  return open_connection_at(store.path, kBusyTimeout, kCommandPragmas);
}

Result<sqlite::Connection> open_reading_connection(const ConfigStore& store) {
  return open_connection_at(store.path, kBusyTimeout, kReadingPragmas);
}

// The writer's commits come one after another: each one's log frames go to
// the file in one write rather than two per frame.
Result<sqlite::Connection> open_telemetry_connection(const ConfigStore& store, std::chrono::milliseconds busy_timeout) {
  ASSIGN_OR_RETURN(sqlite::Connection connection,
                   open_connection_at(store.path, busy_timeout, kTelemetryPragmas, sqlite::log_batching_vfs()));
  std::error_code error;
  const std::uintmax_t bytes = fs::file_size(store.path, error);
  if (!error && bytes >= kLargeCacheFromBytes) RETURN_IF_ERROR(connection.execute(large_cache_pragma(bytes)));
  return connection;
}

AppConfig read_config(const ConfigStore& store) {
  std::shared_ptr<const AppConfig> current = store.lock.snapshot();
  return *current;  // the deep copy happens with no lock held
}

namespace detail {

// The copy a command changes: the installed configuration with every telemetry
// change submitted so far (which the command's save then stores too).
AppConfig command_copy(ConfigStore& store, PendingChanges::Hold& pending) {
  pending.apply_queued(store.lock);
  return pending.has_document() ? pending.document() : *store.lock.snapshot();
}

// Installs a command's stored copy; the telemetry changes it started from are stored with it.
void install_command_copy(ConfigLock::Writer& writer, PendingChanges::Hold& pending, AppConfig copy) {
  (void)pending.settle_stored();
  writer.install(std::move(copy));
}

Status update_config_impl(ConfigStore& store, const std::function<void(AppConfig&)>& change) {
  PendingChanges::Reports reports;
  Status result = [&]() -> Status {
    ConfigLock::Writer writer = store.lock.begin_write();
    PendingChanges::Hold pending = store.telemetry.hold();
    Status done = [&]() -> Status {
      try {
        AppConfig copy = command_copy(store, pending);
        change(copy);
        ASSIGN_OR_RETURN(sqlite::Connection connection, open_connection(store));
        ASSIGN_OR_RETURN(std::string json, app_config_to_json(copy));
        Status saved = sqlite::execute_bound(connection, kUpsertConfig, json);
        if (!saved.ok()) return Error::with_context(kSaveContext, std::move(saved).error());
        install_command_copy(writer, pending, std::move(copy));
        return ok_status();
      } catch (const std::exception& e) {
        return exception_error(e.what());
      } catch (...) {
        return unknown_exception_error();
      }
    }();
    reports = pending.take_reports();
    return done;
  }();
  store.telemetry.deliver(std::move(reports));
  return result;
}

Status update_config_in_transaction(ConfigStore& store, const TransactionChange& change) {
  PendingChanges::Reports reports;
  Status outcome = [&]() -> Status {
    ConfigLock::Writer writer = store.lock.begin_write();
    PendingChanges::Hold pending = store.telemetry.hold();
    // A credential step's write stays unseen by cached reads until the end of the
    // transaction, committed or rolled back.
    std::optional<CredentialCache::WriteScope> credential_write;
    if (change.credential_step) credential_write.emplace(store.credentials);
    std::optional<sqlite::Connection> connection;
    Status result = [&]() -> Status {
      try {
        AppConfig copy = command_copy(store, pending);
        RETURN_IF_ERROR(change.change(copy));
        ASSIGN_OR_RETURN(connection, open_connection(store));
        Status written = [&]() -> Status {
          // The write lock up front, where the busy timeout applies: a transaction
          // that reads first (the credential step may) and must then become the
          // writer fails at once when another connection committed meanwhile.
          RETURN_IF_ERROR(sqlite::begin(*connection, sqlite::TransactionMode::immediate));
          if (change.credential_step) RETURN_IF_ERROR(change.credential_step(*connection));
          RETURN_IF_ERROR(save_document(*connection, kUpsertConfigInTransaction, copy));
          return sqlite::commit(*connection);
        }();
        if (!written.ok()) {
          return change.save_context ? Error::with_context(change.save_context, std::move(written).error())
                                     : std::move(written).error();
        }
        install_command_copy(writer, pending, std::move(copy));
        return ok_status();
      } catch (const std::exception& e) {
        return exception_error(e.what());
      } catch (...) {
        return unknown_exception_error();
      }
    }();
    if (!result.ok() && connection) sqlite::rollback_quietly(*connection);
    reports = pending.take_reports();
    return result;
  }();
  store.telemetry.deliver(std::move(reports));
  return outcome;
}

}  // namespace detail

Status update_config_with_credential(ConfigStore& store, const std::function<Status(AppConfig&)>& change,
                                     const std::optional<CredentialChange>& credential) {
  detail::TransactionChange shape;
  shape.change = change;
  if (credential) {
    shape.credential_step = [&credential](sqlite::Connection& c) { return apply_credential_change(c, *credential); };
  }
  return detail::update_config_in_transaction(store, shape);
}

Status record_route_event(ConfigStore& store, RouteEvent event) {
  return detail::update_config_impl(store, [&event](AppConfig& config) { add_route_event(config, std::move(event)); });
}

}  // namespace velmora::config
