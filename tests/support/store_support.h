/*
 * Gives store tests a second way into the database file, beside the store under test. The raw
 * helpers each open their own connection for the call and throw when opening fails, so a broken
 * setup stops the test instead of looking like a result. The fault helpers work through triggers,
 * which are kept in the database file and so also act on the store's own connection until they are
 * dropped. A StoreTest typically seeds or opens the database, acts through the store, then
 * inspects the file with the raw helpers.
 */
#pragma once
// Helpers for store tests: a temporary HOME with a database path under
// ~/.velmora, raw SQL access to the file behind the store's back, fault
// injection by trigger (tests run as root, so file modes cannot make writes
// fail), and small record builders.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/records/app_config.h"
#include "config/records/performance_fingerprint.h"
#include "config/records/save_rules_support.h"
#include "config/store/store.h"
#include "sqlite/sqlite.h"
#include "support/temp_home_support.h"

namespace velmora::config::test_support {

inline sqlite::Connection raw_connection(const std::filesystem::path& db) {
  // The create flag lets a helper run before any store has made the file, but SQLite does not
  // create directories, so the parent must already exist.
  Result<sqlite::Connection> c = sqlite::Connection::open(db.string(), sqlite::kReadWrite | sqlite::kCreate);
  if (!c.ok()) throw std::runtime_error("raw open failed: " + c.error().message);
  return std::move(c).value();
}

inline void raw_exec(const std::filesystem::path& db, const std::string& sql) {
  sqlite::Connection c = raw_connection(db);
  // The text may hold several statements separated by semicolons, as install_fault_counter()
  // passes.
  Status s = c.execute(sql);
  if (!s.ok()) throw std::runtime_error("raw exec failed: " + s.error().message + " in " + sql);
}

// Every row of a query, each column as text ("<null>" for NULL, numbers as text).
inline std::vector<std::vector<std::string>> raw_rows(const std::filesystem::path& db, const std::string& sql) {
  sqlite::Connection c = raw_connection(db);
  // The query is wrapped as a subquery, so `sql` must be a single SELECT without a closing
  // semicolon.
  Result<sqlite::Statement> s = c.prepare("SELECT * FROM (" + sql + ")");
  if (!s.ok()) throw std::runtime_error("raw query failed: " + s.error().message);
  std::vector<std::vector<std::string>> rows;
  while (s->step().value_or(false)) {
    std::vector<std::string> row;
    for (int i = 0; i < s->column_count(); ++i) {
      // NULL is tested first so that it stays distinct from an empty text, which comes back as "".
      if (s->column_is_null(i)) {
        row.push_back("<null>");
      } else if (auto t = s->column_text(i)) {
        row.push_back(*t);
      } else {
        row.push_back(std::to_string(s->column_int(i)));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

inline std::optional<std::string> raw_value(const std::filesystem::path& db, const std::string& sql) {
  auto rows = raw_rows(db, sql);
  // nullopt means that no row matched; a row holding NULL gives "<null>" instead.
  if (rows.empty()) return std::nullopt;
  return rows[0][0];
}

inline std::optional<std::string> stored_config_text(const std::filesystem::path& db) {
  return raw_value(db, "SELECT value FROM app_meta WHERE key = 'config'");
}

inline AppConfig stored_config(const std::filesystem::path& db) {
  std::optional<std::string> text = stored_config_text(db);
  // Absence is an error here, so a test cannot mistake a missing document for a default
  // configuration. Use stored_config_text() where absence is an expected outcome.
  if (!text) throw std::runtime_error("no stored config");
  Result<AppConfig> parsed = parse_app_config(*text);
  if (!parsed.ok()) throw std::runtime_error("stored config does not parse: " + parsed.error().message);
  return std::move(parsed).value();
}

using Rows = std::vector<std::vector<std::string>>;

inline std::optional<std::string> stored_credential(const std::filesystem::path& db, const std::string& account) {
  sqlite::Connection c = raw_connection(db);
  sqlite::Statement s = c.prepare("SELECT value FROM credentials WHERE account = ?1").value();
  if (!s.bind_all(account).ok() || !s.step().value_or(false)) return std::nullopt;
  return s.column_text(0);
}

inline void store_raw_credential(const std::filesystem::path& db, const std::string& account,
                                 const std::string& value) {
  sqlite::Connection c = raw_connection(db);
  // No columns are named, so this relies on the table having exactly two, account first and value
  // second. An existing value for the account is replaced.
  Status s = sqlite::execute_bound(c, "INSERT OR REPLACE INTO credentials VALUES (?1, ?2)", account, value);
  if (!s.ok()) throw std::runtime_error(s.error().message);
}

inline Rows all_credentials(const std::filesystem::path& db) {
  return raw_rows(db, "SELECT account, value FROM credentials ORDER BY account");
}

// Makes every write to `table` (of the kinds listed) fail with `message`.
inline void fail_writes(const std::filesystem::path& db, const std::string& table, const std::string& message,
                        const std::vector<std::string>& kinds = {"INSERT", "UPDATE", "DELETE"}) {
  for (const std::string& kind : kinds) {
    // Table, kind and message are pasted into the SQL as they are, so the message must not contain
    // a single quote. The trigger name is built from table and kind, for example
    // fail_credentials_INSERT, so a second call for the same pair throws unless
    // stop_failing_writes() ran in between.
    raw_exec(db, "CREATE TRIGGER fail_" + table + "_" + kind + " BEFORE " + kind + " ON " + table +
                     " BEGIN SELECT RAISE(ABORT, '" + message + "'); END");
  }
}

inline void stop_failing_writes(const std::filesystem::path& db, const std::string& table) {
  for (const char* kind : {"INSERT", "UPDATE", "DELETE"}) {
    // Covers all three kinds whatever fail_writes() was given; IF EXISTS skips those that were
    // never made.
    raw_exec(db, std::string("DROP TRIGGER IF EXISTS fail_") + table + "_" + kind);
  }
}

// Fail-the-nth-write: every row write to the listed tables counts down `fault.n`
// and the write that brings it to 0 aborts with "injected fault". Set n with
// arm_fault; n < 0 never fails.
inline void install_fault_counter(const std::filesystem::path& db, const std::vector<std::string>& tables) {
  // The counter starts at -1 and only moves further from 0, so the triggers stay harmless until
  // arm_fault(). Calling this again resets the counter, but the triggers below have no IF NOT
  // EXISTS, so a table can be listed only once per database.
  raw_exec(db,
           "CREATE TABLE IF NOT EXISTS fault (n INTEGER NOT NULL); DELETE FROM fault; INSERT INTO fault VALUES (-1)");
  for (const std::string& table : tables) {
    for (const char* kind : {"INSERT", "UPDATE", "DELETE"}) {
      raw_exec(db, "CREATE TRIGGER count_" + table + "_" + kind + " BEFORE " + kind + " ON " + table +
                       " BEGIN UPDATE fault SET n = n - 1;"
                       " SELECT RAISE(ABORT, 'injected fault') WHERE (SELECT n FROM fault) = 0; END");
    }
  }
}

inline void arm_fault(const std::filesystem::path& db, int n) {
  // With n = 3, two row writes pass and the third aborts. ABORT undoes the whole failing
  // statement, including the trigger's own decrement, so the counter goes back to its value before
  // that statement and a retry fails again until it is rearmed. Rolling back the surrounding
  // transaction likewise restores the count it began with. Arming with 0 fails nothing, as the
  // first write takes it to -1.
  raw_exec(db, "UPDATE fault SET n = " + std::to_string(n));
}

inline Provider provider(std::string id, std::string base_url = "https://api.example.com/v1") {
  return make_provider(std::move(id), std::move(base_url));
}

inline Model model(std::string id, std::string provider_id, std::string upstream = "upstream-model") {
  Model m;
  m.id = std::move(id);
  m.provider_id = std::move(provider_id);
  m.model_id = std::move(upstream);
  m.name = "Model " + m.id;
  m.tier = ModelTier::balanced;
  m.enabled = true;
  m.context_window = 128000;
  return m;
}

inline RouteEvent event(std::string id, bool success = true) {
  RouteEvent e;
  e.id = std::move(id);
  e.created_at = "2026-12-01T10:00:00.123+00:00";
  e.endpoint = "chat/completions";
  e.provider_name = "Example";
  e.model_name = "Example Model";
  e.reason = "fixed route";
  e.source = "route";
  e.estimated_input_tokens = 1200;
  e.estimated_cost = 0.004;
  e.estimated_savings = 0.001;
  e.success = success;
  return e;
}

inline Sample sample_for(const AppConfig& config, const std::string& model_id, std::int64_t at) {
  Sample s;
  s.at = at;
  for (const Model& m : config.models) {
    if (m.id != model_id) continue;
    for (const Provider& p : config.providers) {
      // Set only when both the model and its provider are in `config`; for an unknown id the
      // fingerprint keeps its default, and the sample matches no configured model on purpose only
      // if the test wants that.
      if (p.id == m.provider_id) s.fingerprint = performance_fingerprint(m, p);
    }
  }
  s.success = true;
  s.first_content_ms = 300;
  s.duration_ms = 1500;
  s.output_tokens = 200;
  s.context_tokens = 5000;
  return s;
}

// A temporary HOME with the database at ~/.velmora/velmora.db.
class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path db() const { return home_.data_dir() / "velmora.db"; }

  std::shared_ptr<ConfigStore> open() {
    // Throws on failure, so a test that expects opening to fail has to call open_store() itself.
    Result<std::shared_ptr<ConfigStore>> store = open_store(db());
    if (!store.ok()) throw std::runtime_error("open_store failed: " + store.error().full_message());
    return std::move(store).value();
  }

  // Writes `config` as the stored document of a database that has the schema.
  void seed(const AppConfig& config) {
    // Needed because seed() may run before any store has created the data directory.
    std::filesystem::create_directories(db().parent_path());
    raw_exec(db(),
             "CREATE TABLE IF NOT EXISTS app_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL); "
             "CREATE TABLE IF NOT EXISTS credentials (account TEXT PRIMARY KEY, value TEXT NOT NULL); "
             "CREATE TABLE IF NOT EXISTS request_logs (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, data TEXT "
             "NOT NULL); ");
    // Seeding again replaces the config document and leaves rows in the other tables alone.
    sqlite::Connection c = raw_connection(db());
    Status s = sqlite::execute_bound(c, "INSERT OR REPLACE INTO app_meta (key, value) VALUES ('config', ?1)",
                                     app_config_to_json(config).value());
    if (!s.ok()) throw std::runtime_error(s.error().message);
  }

  // GoogleTest builds a new fixture object for each test, so each one gets its own HOME and
  // database.
  velmora::test_support::TempHome home_;
};

}  // namespace velmora::config::test_support
