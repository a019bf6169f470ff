// open_store against real database files: schema, first document, start-up
// migrations, and that a failed start stores nothing.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "config/records/request_log.h"
#include "config/store/config_changes.h"
#include "config/store/migrations.h"
#include "support/store_support.h"

namespace velmora::config::test_support {
namespace {

namespace fs = std::filesystem;
using velmora::test_support::mode_of;

using OpenStore = StoreTest;

TEST_F(OpenStore, FreshDatabaseGetsExactlyOneFreshDocument) {
  // With a zero umask the system removes no permission bits, so the private modes checked below
  // must come from the store itself. The umask belongs to the whole process and is put back right
  // after.
  mode_t old = ::umask(0);
  auto store = open();
  ::umask(old);
  EXPECT_EQ(mode_of(home_.data_dir()), 0700u);
  EXPECT_EQ(mode_of(db()), 0600u);

  // SQLite creates an sqlite_autoindex entry itself for a key it has to enforce with an index, so
  // the list confirms the keys of all three tables as well as their names.
  auto tables = raw_rows(db(), "SELECT type, name FROM sqlite_master ORDER BY name");
  EXPECT_EQ(tables, (std::vector<std::vector<std::string>>{{"table", "app_meta"},
                                                           {"table", "credentials"},
                                                           {"table", "request_logs"},
                                                           {"index", "request_logs_created"},
                                                           {"index", "sqlite_autoindex_app_meta_1"},
                                                           {"index", "sqlite_autoindex_credentials_1"},
                                                           {"index", "sqlite_autoindex_request_logs_1"}}));
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM app_meta"), "1");
  EXPECT_EQ(raw_value(db(), "SELECT key FROM app_meta"), "config");
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM request_logs"), "0");

  AppConfig memory = read_config(*store);
  // The row must match the serialised in-memory document character for character, so memory holds
  // nothing that was not stored.
  EXPECT_EQ(stored_config_text(db()), app_config_to_json(memory).value());
  EXPECT_TRUE(memory.providers.empty());
  EXPECT_TRUE(memory.models.empty());
  EXPECT_FALSE(memory.policy.savings_baseline_model_id.has_value());
  EXPECT_EQ(memory.port, 9527);
  EXPECT_EQ(memory.install_id.size(), 36u);
  EXPECT_EQ(memory.performance_settings, (PerformanceSettings{1, true, 30}));

  // A second start keeps the document (and its install id).
  auto again = open();
  EXPECT_EQ(read_config(*again), memory);
}

std::string pragma(sqlite::Connection& c, const std::string& name) {
  sqlite::Statement s = c.prepare("PRAGMA " + name).value();
  if (!s.step().value()) return "<none>";
  // Falls back to the integer form when the column yields no text, so "wal" and "2" can be
  // compared alike as strings.
  return s.column_text(0).value_or(std::to_string(s.column_int(0)));
}

// In WAL mode FULL syncs the log at each commit, while NORMAL leaves commits unsynced until a
// checkpoint. A recent telemetry commit can therefore be lost in a power failure, but a command's
// commit should not be.
TEST_F(OpenStore, CommandsSyncFullyAndTheWriterSyncsNormallyWithoutAutomaticCheckpoints) {
  auto store = open();
  sqlite::Connection command = open_connection(*store).value();
  sqlite::Connection telemetry = open_telemetry_connection(*store, std::chrono::milliseconds(10)).value();
  struct Row {
    const char* name;
    const char* command;
    const char* telemetry;
  };
  // synchronous FULL (2) and NORMAL (1); wal_autocheckpoint 1000 is SQLite's default.
  const Row rows[] = {
      {"journal_mode", "wal", "wal"},      {"synchronous", "2", "1"},
      {"wal_autocheckpoint", "1000", "0"}, {"journal_size_limit", "33554432", "33554432"},
      {"foreign_keys", "0", "0"},
  };
  // Both connections stay open side by side, so this also shows that the settings of one do not
  // leak into the other.
  for (const Row& r : rows) {
    EXPECT_EQ(pragma(command, r.name), r.command) << r.name;
    EXPECT_EQ(pragma(telemetry, r.name), r.telemetry) << r.name;
  }
}

// The file is grown sparsely: only its size matters to the writer's cache.
TEST_F(OpenStore, TheWritersPageCacheGrowsWithALargeDatabaseFile) {
  auto store = open();
  constexpr std::uintmax_t kMiB = std::uintmax_t{1} << 20;
  struct Case {
    const char* label;
    std::uintmax_t bytes;
    const char* cache_size;  // negative: KiB
  };
  // Traced in MiB: 1536 / 24 is 64, or 65536 KiB; 3072 / 24 is 128, or 131072 KiB; 8192 / 24 is
  // about 341 and is cut to 256, or 262144 KiB. The cases ascend, so the file is never shrunk.
  const Case cases[] = {
      {"below 1 GiB: SQLite's default", 512 * kMiB, "-2000"},
      {"1.5 GiB: the 64 MiB floor", 1536 * kMiB, "-65536"},
      {"3 GiB (about 2 million rows): a 24th of the file", 3072 * kMiB, "-131072"},
      {"8 GiB: the 256 MiB cap", 8192 * kMiB, "-262144"},
  };
  for (const Case& c : cases) {
    fs::resize_file(db(), c.bytes);
    // A new connection is opened for each size, since the expected cache follows the file size
    // found at opening.
    sqlite::Connection telemetry = open_telemetry_connection(*store, std::chrono::milliseconds(10)).value();
    EXPECT_EQ(pragma(telemetry, "cache_size"), c.cache_size) << c.label;
    sqlite::Connection command = open_connection(*store).value();
    EXPECT_EQ(pragma(command, "cache_size"), "-2000") << c.label << ": only the writer's";
  }
}

TEST_F(OpenStore, TheWriteAheadLogAndItsIndexArePrivateLikeTheDatabase) {
  mode_t old = ::umask(0);
  auto store = open();
  // SQLite normally deletes the log and its index when the last connection closes, so this one is
  // held until the checks are done.
  sqlite::Connection reader = open_connection(*store).value();  // keeps the log open
  ASSERT_TRUE(record_route_event(*store, event("e")).ok());
  ::umask(old);
  // The empty suffix stands for the database file itself, so all three files pass through the same
  // check.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path file = db().string() + suffix;
    ASSERT_TRUE(fs::exists(file)) << suffix;
    EXPECT_EQ(mode_of(file), 0600u) << suffix;
  }
}

TEST_F(OpenStore, ARollbackJournalDatabaseSwitchesToWalWithoutLoss) {
  AppConfig seeded = fresh_app_config();
  seeded.port = 9600;
  seed(seeded);
  // Rows in the other tables are added before the start, so the switch is checked for the logs and
  // credentials as well as for the document.
  raw_exec(db(),
           "INSERT INTO request_logs VALUES ('kept-1', '2026-12-01T10:00:00+00:00', '{}'), "
           "('kept-2', '2026-12-01T10:00:01+00:00', '{}')");
  raw_exec(db(), "INSERT INTO credentials VALUES ('provider:p', 'sealed')");
  // Confirms the starting point. If the file were already in WAL mode, the test would pass without
  // any switch taking place.
  ASSERT_EQ(raw_value(db(), "SELECT journal_mode FROM pragma_journal_mode"), "delete");

  auto store = open();
  // WAL mode is recorded in the database file, so a separate raw connection sees it too. The other
  // journal modes are not remembered this way.
  EXPECT_EQ(raw_value(db(), "SELECT journal_mode FROM pragma_journal_mode"), "wal") << "the file keeps the mode";
  EXPECT_EQ(read_config(*store).port, 9600);
  EXPECT_EQ(raw_value(db(), "SELECT group_concat(id) FROM (SELECT id FROM request_logs ORDER BY id)"), "kept-1,kept-2");
  EXPECT_EQ(stored_credential(db(), "provider:p"), "sealed");
  ASSERT_TRUE(commit_port(*store, 9601).ok());
  EXPECT_EQ(stored_config(db()).port, 9601);
}

TEST_F(OpenStore, MigrationsApplyOnceAndPersist) {
  AppConfig seeded = fresh_app_config();
  // Version 0 makes the settings outdated. The migration replaces the whole set, so the stored
  // false and 90 become true and 30.
  seeded.performance_settings = PerformanceSettings{0, false, 90};
  seeded.providers = {provider("p")};
  seeded.models = {model("a", "p"), model("b", "p"), model("c", "p")};
  // Only the middle model lacks tool support, so the check over all models also shows that its
  // neighbours keep theirs.
  seeded.models[1].supports_tools = false;
  seed(seeded);
  // The trigger goes in after seeding, so the counter begins at zero and sees just the updates
  // made by the start.
  raw_exec(db(),
           "CREATE TABLE writes (n INTEGER); INSERT INTO writes VALUES (0);"
           "CREATE TRIGGER count_updates AFTER UPDATE ON app_meta BEGIN UPDATE writes SET n = n + 1; END");

  auto store = open();
  AppConfig memory = read_config(*store);
  EXPECT_EQ(memory.performance_settings, (PerformanceSettings{1, true, 30}));
  for (const Model& m : memory.models) EXPECT_TRUE(m.supports_tools) << m.id;
  EXPECT_EQ(stored_config(db()), memory);
  EXPECT_EQ(raw_value(db(), "SELECT n FROM writes"), "2") << "one update per applied migration";

  // The first start has already stored the migrated document, so no migration applies here and the
  // counter stays at 2.
  auto second = open();
  EXPECT_EQ(read_config(*second), memory);
  EXPECT_EQ(raw_value(db(), "SELECT n FROM writes"), "2") << "a second start writes nothing";
}

TEST_F(OpenStore, EventsAreOfferedToTheRequestLogEveryStart) {
  AppConfig seeded = fresh_app_config();
  seeded.events = {event("new-event", true), event("known-event", false)};
  seed(seeded);
  // This row shares its id with a seeded event but holds different data. The start must skip it,
  // neither overwriting it nor failing on the duplicate key.
  raw_exec(db(), "INSERT INTO request_logs VALUES ('known-event', 'then', 'other data')");

  auto store = open();
  EXPECT_EQ(read_config(*store).events.size(), 2u) << "events stay in the configuration";
  EXPECT_EQ(raw_rows(db(), "SELECT created_at, data FROM request_logs WHERE id = 'known-event'"),
            (std::vector<std::vector<std::string>>{{"then", "other data"}}));

  auto rows = raw_rows(db(), "SELECT created_at, data FROM request_logs WHERE id = 'new-event'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "2026-12-01T10:00:00.123+00:00");
  // The event becomes a full log entry. Details it lacks get a placeholder such as "Unknown
  // agent", an empty value or zero, while unknown token counts and costs stay unset.
  RequestLog log = parse_request_log(rows[0][1]).value();
  EXPECT_EQ(log.agent, "Unknown agent");
  EXPECT_EQ(log.status, "success");
  EXPECT_EQ(log.endpoint, "chat/completions");
  EXPECT_EQ(log.provider_name, "Example");
  EXPECT_EQ(log.model_name, "Example Model");
  EXPECT_EQ(log.source, "route");
  EXPECT_EQ(log.reason, "fixed route");
  EXPECT_TRUE(log.route_id.empty());
  EXPECT_TRUE(log.attempts.empty());
  EXPECT_FALSE(log.input_tokens.has_value());
  EXPECT_FALSE(log.estimated_cost.has_value());
  EXPECT_EQ(log.status_code, 0);

  // Both ids now exist, so offering the same events again inserts nothing and the count stays at
  // the one old row plus the one new.
  open();
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM request_logs"), "2") << "no rows added by a second start";
}

TEST_F(OpenStore, UnreadableDocumentFailsTheStartAndIsKept) {
  struct Case {
    const char* label;
    std::string stored;
  };
  // The last case is a complete, valid document followed by extra text, so a parser that stops at
  // the closing brace would wrongly accept it.
  const Case cases[] = {
      {"not JSON", "{not json"},
      {"missing required field", "{\"port\":9527}"},
      {"trailing text", app_config_to_json(fresh_app_config()).value() + " x"},
  };
  for (const Case& c : cases) {
    seed(fresh_app_config());
    sqlite::Connection raw = raw_connection(db());
    // The text is bound as a parameter so it reaches the row exactly as given, with no SQL quoting
    // involved.
    ASSERT_TRUE(sqlite::execute_bound(raw, "UPDATE app_meta SET value = ?1", c.stored).ok());
    // Clearing first is needed because the cases share one database, and inserting id 'r' a second
    // time would break the primary key.
    raw_exec(db(), "DELETE FROM request_logs; INSERT INTO request_logs VALUES ('r', 't', 'd')");

    // open_store is called directly because the test needs the failed Result, including its
    // message and cause.
    Result<std::shared_ptr<ConfigStore>> store = open_store(db());
    ASSERT_FALSE(store.ok()) << c.label;
    EXPECT_EQ(store.error().message, "parse Velmora database configuration") << c.label;
    ASSERT_TRUE(store.error().cause) << c.label;
    EXPECT_EQ(stored_config_text(db()), c.stored) << c.label;
    EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM app_meta"), "1") << c.label;
    EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM request_logs"), "1") << c.label;
  }
}

TEST_F(OpenStore, EveryFailingWriteOfTheStartStoresNothing) {
  // A document that needs both migrations and has two events: four writes in
  // the start's transaction (two updates, two event inserts).
  AppConfig seeded = fresh_app_config();
  seeded.performance_settings.version = 0;
  seeded.providers = {provider("p")};
  seeded.models = {model("m", "p")};
  seeded.models[0].supports_tools = false;
  seeded.events = {event("e1"), event("e2")};
  seed(seeded);
  const std::string before = stored_config_text(db()).value();
  // Both tables are covered by one counter, so document updates and event inserts are numbered in
  // a single sequence.
  install_fault_counter(db(), {"app_meta", "request_logs"});

  int failures = 0;
  // Each round fails the n-th write. A failed start leaves the document unmigrated, so the next
  // round again needs all four writes; rounds 1 to 4 fail and round 5 succeeds. The limit of 10
  // ends the loop even if no start succeeds.
  for (int n = 1; n <= 10; ++n) {
    arm_fault(db(), n);
    Result<std::shared_ptr<ConfigStore>> store = open_store(db());
    if (store.ok()) break;
    ++failures;
    EXPECT_EQ(store.error().message, "injected fault") << "write " << n;
    EXPECT_EQ(stored_config_text(db()), before) << "write " << n;
    EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM request_logs"), "0") << "write " << n;
  }
  // A count of exactly four shows that no failing write was swallowed, since a start that ignored
  // one would have ended the loop sooner.
  EXPECT_EQ(failures, 4);
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM request_logs"), "2");
}

TEST_F(OpenStore, FailingFirstInsertLeavesNoDocument) {
  fs::create_directories(db().parent_path());
  // The table is made by hand because failing its writes requires it to exist. The start must
  // accept the existing table and then fail on inserting the first document.
  raw_exec(db(), "CREATE TABLE app_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  fail_writes(db(), "app_meta", "no room");
  Result<std::shared_ptr<ConfigStore>> store = open_store(db());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message, "no room");
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM app_meta"), "0");
}

TEST_F(OpenStore, DirectoryAndFileErrorsCarryTheirContext) {
  // A file where the data directory should be.
  std::ofstream(home_.data_dir()) << "x";
  Result<std::shared_ptr<ConfigStore>> store = open_store(db());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message, "create Velmora data directory");
  // The file must go before the second half, because the database path lies beneath it and its
  // directories could not be created.
  fs::remove(home_.data_dir());

  // A directory where the database file should be.
  fs::create_directories(db());
  // Creating the data directory now succeeds, so the start gets one step further and fails at
  // opening the file.
  store = open_store(db());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message, "open Velmora database");
  ASSERT_TRUE(store.error().cause);
}

// Binary mode keeps the bytes unaltered, which the later comparison of damaged files relies on.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(OpenStore, CorruptOrTruncatedFileFailsTheStartAndIsLeftAlone) {
  // A real database of several pages: the document's overflow pages and the log rows.
  {
    // The block closes the store before the bytes are read. In WAL mode recent pages may still sit
    // in the log until the last connection closes.
    auto store = open();
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(record_route_event(*store, event("e" + std::to_string(i))).ok());
  }
  open();  // copies the events into request_logs
  const std::string intact = file_bytes(db());
  // At least 16 pages ensure that halving the file removes real pages and that a second page
  // exists to be damaged.
  ASSERT_GT(intact.size(), 16u * 4096u);

  struct Case {
    const char* label;
    std::string bytes;
    const char* message;  // SQLite's own
  };
  std::string garbage(8192, '\0');
  // The pattern is repeatable and begins with byte 7, while an SQLite file begins with the letter
  // S, so the header is rejected at once.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 131 + 7) % 251);
  std::string bad_page = intact;
  // Overwrites bytes 4096 to 8191, the second page. The header in the first page stays intact, so
  // the file still looks like a database.
  for (std::size_t i = 4096; i < 8192; ++i) bad_page[i] = static_cast<char>(0xA5);
  const Case cases[] = {
      {"not a database", garbage, "file is not a database"},
      {"truncated to half", intact.substr(0, intact.size() / 2), "database disk image is malformed"},
      {"truncated inside the first page", intact.substr(0, 1000), "database disk image is malformed"},
      {"a damaged page", bad_page, "database disk image is malformed"},
  };
  for (const Case& c : cases) {
    {
      // The inner block closes the stream, which flushes all bytes to disk before the store opens
      // the file.
      std::ofstream out(db(), std::ios::binary | std::ios::trunc);
      out << c.bytes;
    }
    Result<std::shared_ptr<ConfigStore>> store = open_store(db());
    ASSERT_FALSE(store.ok()) << c.label;
    EXPECT_EQ(store.error().message, c.message) << c.label;
    // Comparing every byte shows that the failed start neither repaired nor replaced the damaged
    // file.
    EXPECT_EQ(file_bytes(db()), c.bytes) << c.label << ": the file is left as found";
    EXPECT_FALSE(fs::exists(db().string() + "-journal")) << c.label;
  }
}

TEST_F(OpenStore, AnotherWriterMakesTheStartWaitThenFail) {
  open();
  sqlite::Connection holder = raw_connection(db());
  // An immediate transaction takes the write lock at once without writing anything, so the start
  // below meets a lock and no changed data.
  ASSERT_TRUE(sqlite::begin(holder, sqlite::TransactionMode::immediate).ok());
  const auto start = std::chrono::steady_clock::now();
  Result<std::shared_ptr<ConfigStore>> store = open_store(db());
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message, "database is locked");
  // The lower bound shows that the start really waited for the lock instead of failing at once,
  // and the upper bound that it gives up in reasonable time.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::milliseconds(9000));
  sqlite::rollback_quietly(holder);
}

}  // namespace
}  // namespace velmora::config::test_support
