// The import against source databases made here for both tools, and a real
// store under a temporary HOME.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "config/import/import_providers.h"
#include "support/store_support.h"

namespace velmora::config {
namespace {

namespace fs = std::filesystem;
using config::test_support::raw_connection;
using config::test_support::raw_exec;
using nlohmann::json;

constexpr const char* kOpenFailure =
    "Could not open the source database. Make sure the app is installed on this device.";

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct CcSwitchRow {
  std::string id;
  std::string app_type;
  std::string name;
  std::string settings;
};

std::string claude_settings(const std::string& base_url, const std::string& token, const std::string& key = "") {
  json env{{"ANTHROPIC_BASE_URL", base_url}, {"ANTHROPIC_AUTH_TOKEN", token}};
  if (!key.empty()) env["ANTHROPIC_API_KEY"] = key;
  return json{{"env", env}}.dump();
}

class ImportTest : public config::test_support::StoreTest {
 protected:
  fs::path ccswitch_db() const { return home_.path() / ".cc-switch" / "cc-switch.db"; }
  fs::path pellwick_db() const { return home_.path() / ".pellwick" / "pellwick.db"; }

  void make_ccswitch(const std::vector<CcSwitchRow>& rows) {
    fs::create_directories(ccswitch_db().parent_path());
    raw_exec(ccswitch_db(),
             "CREATE TABLE providers (id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL, "
             "settings_config TEXT NOT NULL, sort_index INTEGER, PRIMARY KEY (id, app_type))");
    sqlite::Connection c = raw_connection(ccswitch_db());
    for (const CcSwitchRow& row : rows) {
      ASSERT_TRUE(sqlite::execute_bound(
                      c, "INSERT INTO providers (id, app_type, name, settings_config) VALUES (?1, ?2, ?3, ?4)", row.id,
                      row.app_type, row.name, row.settings)
                      .ok());
    }
  }

  void make_pellwick(const std::string& models_value) {
    fs::create_directories(pellwick_db().parent_path());
    raw_exec(pellwick_db(), "CREATE TABLE app_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    sqlite::Connection c = raw_connection(pellwick_db());
    ASSERT_TRUE(
        sqlite::execute_bound(c, "INSERT INTO app_meta VALUES ('theme', 'dark'), ('models', ?1)", models_value).ok());
  }

  // A source with one candidate per base URL, named after it, each with a key.
  void make_ccswitch_urls(const std::vector<std::string>& urls) {
    std::vector<CcSwitchRow> rows;
    for (std::size_t i = 0; i < urls.size(); ++i) {
      rows.push_back(
          {std::to_string(i), "claude", "P" + std::to_string(i), claude_settings(urls[i], "key-" + std::to_string(i))});
    }
    make_ccswitch(rows);
  }

  static std::string ccswitch_id(const std::string& identity) { return "import-ccswitch-" + sha256_hex(identity); }

  // A source must be closed and unchanged after any read.
  void expect_source_untouched(const fs::path& source, const std::string& bytes_before) {
    EXPECT_EQ(file_bytes(source), bytes_before);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      EXPECT_FALSE(fs::exists(source.string() + suffix)) << suffix;
    }
  }

  std::string message_of(const Result<ImportResult>& result) {
    return result.ok() ? "imported " + std::to_string(result->imported) : result.error().message;
  }
};

TEST_F(ImportTest, CcSwitchRowsKeysAndSkips) {
  const std::string codex_toml =
      "model_provider = \"acme\"\nmodel = \"gpt-5-codex\"\n"
      "[model_providers.acme]\nbase_url = \"https://api.acme.example/v1\"\nexperimental_bearer_token = \"\"\n";
  make_ccswitch({
      {"c1", "codex", "Acme", json{{"config", codex_toml}, {"auth", {{"OPENAI_API_KEY", "sk-auth"}}}}.dump()},
      {"a1", "claude", "Router", claude_settings("https://openrouter.ai/api/v1/", "  ", " sk-or ")},
      {"a2", "claude", "No URL", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"t"}})"},
      {"g1", "gemini", "Gemini", claude_settings("https://g.example", "t")},
      {"b1", "claude", "Broken", "{not json"},
      {"h1", "claude-desktop", "Plain HTTP", claude_settings("http://example.com", "t")},
      {"l1", "claude-desktop", "", claude_settings("http://127.0.0.1:8080", "local-token")},
  });
  const std::string source_before = file_bytes(ccswitch_db());
  auto store = open();

  Result<ImportResult> result = import_providers(*store, "ccswitch");
  ASSERT_TRUE(result.ok()) << result.error().full_message();
  EXPECT_EQ(result->imported, 3u);
  EXPECT_EQ(result->skipped, 4u);
  EXPECT_EQ(result->config, config::read_config(*store));
  EXPECT_EQ(config::test_support::stored_config(db()), result->config);
  expect_source_untouched(ccswitch_db(), source_before);

  const auto& providers = result->config.providers;
  ASSERT_EQ(providers.size(), 3u);
  EXPECT_EQ(providers[0].id, ccswitch_id("codex:c1"));
  EXPECT_EQ(providers[0].test_model, "gpt-5-codex");
  EXPECT_EQ(providers[0].api_type, "chat_completions");
  EXPECT_EQ(providers[1].id, ccswitch_id("claude:a1"));
  EXPECT_EQ(providers[1].kind, config::ProviderKind::openrouter);
  EXPECT_EQ(providers[1].base_url, "https://openrouter.ai/api");
  EXPECT_EQ(providers[1].api_type, "messages");
  EXPECT_EQ(providers[2].name, "Imported provider");
  EXPECT_EQ(providers[2].base_url, "http://127.0.0.1:8080");

  // The empty bearer token wins over the auth key; a blank auth token yields to the API key.
  EXPECT_EQ(config::get_credential(*store, config::provider_account(providers[0].id)), std::nullopt);
  EXPECT_EQ(config::get_credential(*store, config::provider_account(providers[1].id)), "sk-or");
  EXPECT_EQ(config::get_credential(*store, config::provider_account(providers[2].id)), "local-token");
  // Keys are stored protected, never in clear.
  const auto stored = config::test_support::stored_credential(db(), config::provider_account(providers[1].id));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->find("sk-or"), std::string::npos);
}

TEST_F(ImportTest, RepeatedImportSkipsEverything) {
  make_ccswitch_urls({"https://a.example/v1", "https://b.example"});
  auto store = open();
  Result<ImportResult> first = import_providers(*store, "ccswitch");
  ASSERT_TRUE(first.ok()) << first.error().full_message();
  EXPECT_EQ(first->imported, 2u);
  const std::string stored_after_first = config::test_support::stored_config_text(db()).value();

  Result<ImportResult> second = import_providers(*store, "ccswitch");
  ASSERT_TRUE(second.ok()) << second.error().full_message();
  EXPECT_EQ(second->imported, 0u);
  EXPECT_EQ(second->skipped, 2u);
  EXPECT_EQ(config::test_support::stored_config_text(db()), stored_after_first);
}

TEST_F(ImportTest, ConfiguredUrlsAndDuplicatesInTheSourceAreSkipped) {
  make_ccswitch_urls({"https://API.Example.com:443/v1/", "https://new.example", "https://new.example/"});
  auto store = open();
  ASSERT_TRUE(config::update_config(*store, [](config::AppConfig& c) {
                c.providers.push_back(config::test_support::provider("mine", "https://api.example.com/v1"));
              }).ok());
  ASSERT_TRUE(config::set_credential(*store, "provider:mine", "my-own-key").ok());

  Result<ImportResult> result = import_providers(*store, "ccswitch");
  ASSERT_TRUE(result.ok()) << result.error().full_message();
  EXPECT_EQ(result->imported, 1u);
  EXPECT_EQ(result->skipped, 2u);  // the configured URL, and the second row once the first was added
  ASSERT_EQ(result->config.providers.size(), 2u);
  EXPECT_EQ(result->config.providers[1].id, ccswitch_id("claude:1"));
  EXPECT_EQ(config::get_credential(*store, "provider:mine"), "my-own-key");
  EXPECT_EQ(config::get_credential(*store, config::provider_account(ccswitch_id("claude:0"))), std::nullopt);
}

TEST_F(ImportTest, PellwickEntries) {
  make_pellwick(R"({"defaultModel":"p1/claude-opus","providers":[
      {"kind":"anthropic","id":"p1","name":"Claude","apiKey":" sk-ant ","models":["claude-sonnet"]},
      {"kind":"openai","id":"p2","name":"OR","apiBase":"https://openrouter.ai/api/v1","models":["m"]},
      {"kind":"gemini","id":"p3","apiBase":"https://g.example"}]})");
  const std::string source_before = file_bytes(pellwick_db());
  auto store = open();
  Result<ImportResult> result = import_providers(*store, "pellwick");
  ASSERT_TRUE(result.ok()) << result.error().full_message();
  EXPECT_EQ(result->imported, 2u);
  EXPECT_EQ(result->skipped, 1u);
  expect_source_untouched(pellwick_db(), source_before);
  const auto& providers = result->config.providers;
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[0].id, "import-pellwick-" + sha256_hex("models:p1"));
  EXPECT_EQ(providers[0].base_url, "https://api.anthropic.com");
  EXPECT_EQ(providers[0].test_model, "claude-opus");
  EXPECT_EQ(providers[1].base_url, "https://openrouter.ai/api");
  EXPECT_EQ(providers[1].test_model, "m");
  EXPECT_EQ(config::get_credential(*store, config::provider_account(providers[0].id)), "sk-ant");
  EXPECT_EQ(config::get_credential(*store, config::provider_account(providers[1].id)), std::nullopt);
}

TEST_F(ImportTest, KeyWriteFailureKeepsEarlierImportsAndLeavesNoTrace) {
  // The first row has no key, so only the second one writes to credentials.
  make_ccswitch({{"0", "claude", "A", claude_settings("https://a.example", "")},
                 {"1", "claude", "B", claude_settings("https://b.example", "key-b")},
                 {"2", "claude", "C", claude_settings("https://c.example", "key-c")}});
  auto store = open();
  config::test_support::fail_writes(db(), "credentials", "disk refused");

  Result<ImportResult> result = import_providers(*store, "ccswitch");
  EXPECT_EQ(message_of(result), "Could not store credentials. 1 providers imported before this error.");
  const auto providers = config::read_config(*store).providers;
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0].id, ccswitch_id("claude:0"));
  EXPECT_EQ(config::test_support::stored_config(db()).providers, providers);
  EXPECT_TRUE(config::test_support::all_credentials(db()).empty());
}

TEST_F(ImportTest, SaveFailureRollsBackOnlyTheKeyItWrote) {
  make_ccswitch_urls({"https://a.example", "https://b.example"});
  auto store = open();
  const std::string failing_id = ccswitch_id("claude:1");
  // A key left under the failing candidate's account (by an earlier provider of
  // that id) is not the import's to delete.
  config::test_support::store_raw_credential(db(), config::provider_account(failing_id), "older-value");
  for (const char* kind : {"INSERT", "UPDATE"}) {
    raw_exec(db(), std::string("CREATE TRIGGER refuse_") + kind + " BEFORE " + kind +
                       " ON app_meta WHEN NEW.value LIKE '%" + failing_id +
                       "%' BEGIN SELECT RAISE(ABORT, 'disk refused'); END");
  }

  Result<ImportResult> result = import_providers(*store, "ccswitch");
  EXPECT_EQ(message_of(result), "Could not save provider. 1 providers imported before this error.");
  ASSERT_FALSE(result.ok());
  ASSERT_TRUE(result.error().cause);
  EXPECT_EQ(result.error().cause->message, "disk refused");

  const auto providers = config::read_config(*store).providers;
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0].id, ccswitch_id("claude:0"));
  EXPECT_EQ(config::get_credential(*store, config::provider_account(providers[0].id)), "key-0");
  EXPECT_EQ(config::test_support::stored_credential(db(), config::provider_account(failing_id)), "older-value");
}

TEST_F(ImportTest, ConcurrentImportsAddEachProviderOnce) {
  make_ccswitch_urls({"https://a.example", "https://b.example", "https://c.example", "https://d.example"});
  auto store = open();
  constexpr int kThreads = 6;
  std::vector<Result<ImportResult>> results(kThreads, Result<ImportResult>(make_error("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { results[i] = import_providers(*store, "ccswitch"); });
  }
  for (std::thread& t : threads) t.join();

  std::uint64_t imported = 0;
  for (const auto& result : results) {
    ASSERT_TRUE(result.ok()) << result.error().full_message();
    EXPECT_EQ(result->imported + result->skipped, 4u);
    imported += result->imported;
  }
  EXPECT_EQ(imported, 4u);
  EXPECT_EQ(config::read_config(*store).providers.size(), 4u);
  EXPECT_EQ(config::test_support::stored_config(db()).providers.size(), 4u);
  EXPECT_EQ(config::test_support::all_credentials(db()).size(), 4u);
}

TEST_F(ImportTest, UnknownSourceAndMissingFiles) {
  auto store = open();
  const std::pair<const char*, const char*> rows[] = {
      {"CCSwitch", "Unknown import source"},
      {"", "Unknown import source"},
      {"ccswitch", kOpenFailure},
      {"pellwick", kOpenFailure},
  };
  for (const auto& [source, message] : rows) {
    EXPECT_EQ(message_of(import_providers(*store, source)), message) << source;
  }
  // Reading never creates the other tool's folder or file.
  EXPECT_FALSE(fs::exists(home_.path() / ".cc-switch"));
  EXPECT_FALSE(fs::exists(home_.path() / ".pellwick"));
  EXPECT_TRUE(config::read_config(*store).providers.empty());
}

TEST_F(ImportTest, UnreadableSourcesChangeNothing) {
  struct Case {
    const char* label;
    std::function<void()> make;
    const char* source;
    const char* message;
  };
  const Case cases[] = {
      {"corrupt file",
       [&] {
         fs::create_directories(ccswitch_db().parent_path());
         std::ofstream(ccswitch_db(), std::ios::binary) << std::string(4096, '\x5a');
       },
       "ccswitch", "Could not read the source database: file is not a database"},
      {"truncated file",
       [&] {
         make_ccswitch_urls({"https://a.example"});
         const std::string bytes = file_bytes(ccswitch_db());
         std::ofstream(ccswitch_db(), std::ios::binary | std::ios::trunc) << bytes.substr(0, 60);
       },
       "ccswitch", "Could not read the source database: database disk image is malformed"},
      {"another schema",
       [&] {
         fs::create_directories(ccswitch_db().parent_path());
         raw_exec(ccswitch_db(), "CREATE TABLE providers (id TEXT, name TEXT)");
       },
       "ccswitch", "Could not read the source database: no such column: app_type"},
      {"empty file",
       [&] {
         fs::create_directories(pellwick_db().parent_path());
         std::ofstream(pellwick_db(), std::ios::binary);
       },
       "pellwick", "Could not read the source database: no such table: app_meta"},
      {"null column",
       [&] {
         make_ccswitch_urls({"https://a.example"});
         raw_exec(ccswitch_db(),
                  "CREATE TABLE loose AS SELECT * FROM providers; DROP TABLE providers; "
                  "ALTER TABLE loose RENAME TO providers; UPDATE providers SET name = NULL");
       },
       "ccswitch", "Could not read the source database: column 2 (name) is not text"},
      {"pellwick document not json", [&] { make_pellwick("{\"providers\":"); }, "pellwick",
       "Invalid Pellwick provider configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home_.path() / ".cc-switch");
    fs::remove_all(home_.path() / ".pellwick");
    c.make();
    const fs::path source = std::string(c.source) == "ccswitch" ? ccswitch_db() : pellwick_db();
    const std::string before = file_bytes(source);
    auto store = open();
    const std::string config_before = config::test_support::stored_config_text(db()).value();

    EXPECT_EQ(message_of(import_providers(*store, c.source)), c.message);
    expect_source_untouched(source, before);
    EXPECT_EQ(config::test_support::stored_config_text(db()), config_before);
    EXPECT_TRUE(config::test_support::all_credentials(db()).empty());
  }
}

TEST_F(ImportTest, LockedSourceIsAClearErrorAfterTheBusyTimeout) {
  make_ccswitch_urls({"https://a.example"});
  auto store = open();
  // The other tool in the middle of writing: an exclusive lock keeps readers out.
  sqlite::Connection writer = raw_connection(ccswitch_db());
  ASSERT_TRUE(writer.execute("BEGIN EXCLUSIVE; UPDATE providers SET name = 'renamed'").ok());

  Result<ImportResult> result = import_providers(*store, "ccswitch", ImportReadOptions{std::chrono::milliseconds(50)});
  EXPECT_EQ(message_of(result), "Could not read the source database: database is locked");
  EXPECT_TRUE(config::read_config(*store).providers.empty());

  ASSERT_TRUE(writer.execute("ROLLBACK").ok());
  Result<ImportResult> after = import_providers(*store, "ccswitch");
  EXPECT_EQ(message_of(after), "imported 1");
}

TEST_F(ImportTest, WalModeSourceWhileTheOtherToolHasItOpen) {
  make_ccswitch_urls({"https://a.example"});
  sqlite::Connection tool = raw_connection(ccswitch_db());
  ASSERT_TRUE(tool.execute("PRAGMA journal_mode=WAL; BEGIN; UPDATE providers SET name = 'pending'").ok());
  auto store = open();
  Result<ImportResult> result = import_providers(*store, "ccswitch");
  ASSERT_TRUE(result.ok()) << result.error().full_message();
  ASSERT_EQ(result->config.providers.size(), 1u);
  EXPECT_EQ(result->config.providers[0].name, "P0");  // the committed state, not the open write
  ASSERT_TRUE(tool.execute("ROLLBACK").ok());
}

TEST_F(ImportTest, HomeIsReadAtEachCall) {
  auto store = open();
  {
    velmora::test_support::TempHome other_home;
    fs::create_directories(other_home.path() / ".cc-switch");
    const fs::path other_db = other_home.path() / ".cc-switch" / "cc-switch.db";
    raw_exec(other_db, "CREATE TABLE providers (id TEXT, app_type TEXT, name TEXT, settings_config TEXT)");
    Result<SourceCandidates> read = read_import_source("ccswitch");
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_TRUE(read->candidates.empty());
  }
  EXPECT_EQ(read_import_source("ccswitch").error().message, kOpenFailure);
}

}  // namespace
}  // namespace velmora::config
