// The Vorrik adapter against real SQLite databases of both schema variants.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "agents/vorrik/vorrik_adapter.h"
#include "common/uuid.h"
#include "sqlite/sqlite.h"
#include "support/temp_home_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Several tables and SQL strings below spell this port out as 9527, and the "other port" case uses
// 9528, so a new value has to be changed there as well.
constexpr std::uint16_t kPort = 9527;

// The column defaults matter: an insert that names neither scope nor scope_id lands on 'system'
// and '', which is the system scope. VorrikDb::insert depends on this.
constexpr std::string_view kScopeSchema =
    "CREATE TABLE configs (id TEXT PRIMARY KEY, kind TEXT NOT NULL, scope TEXT NOT NULL DEFAULT 'system', "
    "scope_id TEXT NOT NULL DEFAULT '', name TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, data TEXT NOT NULL, "
    "created_at TEXT DEFAULT CURRENT_TIMESTAMP, updated_at TEXT DEFAULT CURRENT_TIMESTAMP)";
// Here the system scope is the pair of empty strings, again supplied by the defaults, so the same
// insert statement works for both variants.
constexpr std::string_view kUserAgentSchema =
    "CREATE TABLE configs (id TEXT PRIMARY KEY, kind TEXT NOT NULL, user_id TEXT NOT NULL DEFAULT '', "
    "agent_id TEXT NOT NULL DEFAULT '', name TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, data TEXT NOT NULL, "
    "updated_at TEXT DEFAULT CURRENT_TIMESTAMP)";

struct Row {
  std::string id;
  std::string kind;
  std::string name;
  std::int64_t enabled = 0;
  json data;
  std::string scope;  // "scope/scope_id" or "user_id/agent_id"
};

// A Vorrik database in a temporary home, with helpers named for what the tests do to it.
class VorrikDb {
 public:
  // SQLite creates a missing database file but not its directories, so the parent directory has to
  // exist before exec opens the first connection. The path is built from home_, which is why home_
  // must stay declared before path_. The variant is recognised by the text "scope_id" in the
  // schema.
  explicit VorrikDb(std::string_view schema) : path_(home_.path() / ".vorrik" / "vorrik.db") {
    fs::create_directories(path_.parent_path());
    exec(schema);
    scoped_ = schema.find("scope_id") != std::string_view::npos;
  }

  const fs::path& path() const { return path_; }

  // Each helper opens a connection of its own and drops it on return, so no lock of the fixture is
  // left behind when the adapter opens the same file. A test that keeps the returned connection
  // also keeps whatever lock it takes.
  sqlite::Connection open() const {
    auto connection = sqlite::Connection::open(path_.string(), sqlite::kReadWrite | sqlite::kCreate);
    EXPECT_TRUE(connection.ok());
    return std::move(connection).value();
  }

  // A failed ASSERT in a void helper returns from the helper alone. The failure is recorded, but
  // the calling test runs on, so later failures in the same test may just follow from this one.
  void exec(std::string_view sql) const {
    sqlite::Connection connection = open();
    Status status = connection.execute(sql);
    ASSERT_TRUE(status.ok()) << status.error().message;
  }

  // A system-scope row.
  void insert(std::string_view id, std::string_view kind, std::string_view name, std::int64_t enabled,
              std::string_view data) const {
    sqlite::Connection connection = open();
    Status status =
        sqlite::execute_bound(connection, "INSERT INTO configs(id,kind,name,enabled,data) VALUES(?1,?2,?3,?4,?5)", id,
                              kind, name, enabled, data);
    ASSERT_TRUE(status.ok()) << status.error().message;
  }

  // Replaces the whole text. A test that imitates a user's edit therefore reads the current data
  // first, changes it and writes all of it back.
  void set_data(std::string_view id, std::string_view data) const {
    sqlite::Connection connection = open();
    ASSERT_TRUE(sqlite::execute_bound(connection, "UPDATE configs SET data=?1 WHERE id=?2", data, id).ok());
  }
  void set_enabled(std::string_view id, std::int64_t enabled) const {
    sqlite::Connection connection = open();
    ASSERT_TRUE(sqlite::execute_bound(connection, "UPDATE configs SET enabled=?1 WHERE id=?2", enabled, id).ok());
  }
  void remove(std::string_view id) const {
    sqlite::Connection connection = open();
    ASSERT_TRUE(sqlite::execute_bound(connection, "DELETE FROM configs WHERE id=?1", id).ok());
  }

  // Every row of `configs`, by kind + "/" + name + "@" + scope.
  std::map<std::string, Row> rows() const {
    sqlite::Connection connection = open();
    // The sixth column folds both variants into one "a/b" form. A system row reads "system/" in
    // the first and "/" in the second; a row of user 42 reads "user/42" or "42/".
    const std::string sql = scoped_ ? "SELECT id,kind,name,enabled,data,scope||'/'||scope_id FROM configs"
                                    : "SELECT id,kind,name,enabled,data,user_id||'/'||agent_id FROM configs";
    auto select = connection.prepare(sql);
    EXPECT_TRUE(select.ok());
    std::map<std::string, Row> out;
    // An error from step ends the loop just as the end of the rows does, so a failed read shows up
    // as fewer rows.
    while (select->step().value_or(false)) {
      Row row;
      row.id = select->column_text(0).value_or("<not text>");
      row.kind = select->column_text(1).value_or("");
      row.name = select->column_text(2).value_or("");
      row.enabled = select->column_int(3);
      // The parser throws on malformed JSON, so a test that stores broken data compares bytes() or
      // count() and does not come here. A value that yields no text becomes JSON null.
      row.data = json::parse(select->column_text(4).value_or("null"));
      row.scope = select->column_text(5).value_or("");
      // The schemas do not make kind, name and scope unique. Two rows that agree in all three
      // share a key, and the later one replaces the earlier, so the size of the map can be below
      // the number of rows in the table.
      out[row.kind + "/" + row.name + "@" + row.scope] = row;
    }
    return out;
  }

  // Looks in the system scope alone: the key for the provider is "provider/velmora@system/" or
  // "provider/velmora@/". A missing row records a failure and gives back an empty Row, so the
  // caller's comparisons still run without touching the end iterator.
  Row row(std::string_view kind, std::string_view name) const {
    const std::string system = scoped_ ? "system/" : "/";
    auto all = rows();
    auto it = all.find(std::string(kind) + "/" + std::string(name) + "@" + system);
    EXPECT_NE(it, all.end()) << kind << "/" << name;
    return it == all.end() ? Row{} : it->second;
  }
  bool has_row(std::string_view kind, std::string_view name) const {
    const std::string system = scoped_ ? "system/" : "/";
    return rows().count(std::string(kind) + "/" + std::string(name) + "@" + system) == 1;
  }

  // The answer -1 means the table could not be read, which is how the tests tell "never created"
  // from 0, "created and empty". The name goes straight into the SQL text because a table name
  // cannot be a bound parameter.
  std::int64_t count(std::string_view table) const {
    sqlite::Connection connection = open();
    auto select = connection.prepare("SELECT count(*) FROM " + std::string(table));
    if (!select.ok() || !select->step().value_or(false)) return -1;
    return select->column_int(0);
  }

  // The raw bytes of the file, to prove a failed call changed nothing.
  std::string bytes() const { return test_support::read_bytes(path_); }

 private:
  test_support::TempHome home_;
  fs::path path_;
  bool scoped_ = false;
};

// What a chat_completions connect puts into a provider row that did not exist before. The tests
// compare whole objects with it, so an additional or lost member fails as well as a wrong value.
// The list is an explicit json::array() because bare braces would not give an empty array.
json provider_entry(std::uint16_t port = kPort) {
  return {{"apiBase", "http://127.0.0.1:" + std::to_string(port) + "/v1"},
          {"apiKey", "velmora-local-vorrik"},
          {"apiType", "openai-completions"},
          {"models", json::array()}};
}

// ---------------------------------------------------------------------------
// Schema probe

struct ProbeCase {
  const char* label;
  const char* schema;  // nullptr: no configs table
  // Without a value the probe has to fail with kUnsupportedSchema; with one it has to succeed and
  // give exactly this SQL condition.
  std::optional<std::string_view> filter;
};

// The rule the cases pin down: a scope column decides alone, even when scope_id is absent or
// user_id and agent_id are there too. The second variant needs both user_id and agent_id; either
// one by itself is unsupported.
TEST(VorrikSchemaProbe, TellsTheVariantFromTheColumnList) {
  const ProbeCase cases[] = {
      {"scope variant", "CREATE TABLE configs (id TEXT, kind TEXT, scope TEXT, scope_id TEXT, name TEXT)",
       "scope = 'system' AND scope_id = ''"},
      {"user/agent variant", "CREATE TABLE configs (id TEXT, kind TEXT, user_id TEXT, agent_id TEXT, name TEXT)",
       "user_id = '' AND agent_id = ''"},
      {"scope wins over user/agent",
       "CREATE TABLE configs (id TEXT, user_id TEXT, agent_id TEXT, scope TEXT, scope_id TEXT)",
       "scope = 'system' AND scope_id = ''"},
      {"scope without scope_id still counts", "CREATE TABLE configs (id TEXT, scope TEXT)",
       "scope = 'system' AND scope_id = ''"},
      {"user_id alone", "CREATE TABLE configs (id TEXT, user_id TEXT, name TEXT)", std::nullopt},
      {"agent_id alone", "CREATE TABLE configs (id TEXT, agent_id TEXT, name TEXT)", std::nullopt},
      {"names compare exactly", "CREATE TABLE configs (id TEXT, Scope_x TEXT, USER_ID TEXT, agentid TEXT)",
       std::nullopt},
      {"no configs table", "CREATE TABLE other (scope TEXT)", std::nullopt},
  };
  for (const ProbeCase& c : cases) {
    // A new home for each case gives each CREATE TABLE an empty database; a second table named
    // configs in the same file would be refused.
    test_support::TempHome home;
    const fs::path db = home.path() / "v.db";
    auto connection = sqlite::Connection::open(db.string(), sqlite::kReadWrite | sqlite::kCreate);
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE(connection->execute(c.schema).ok()) << c.label;
    Result<VorrikSchema> schema = probe_vorrik_schema(*connection);
    if (c.filter) {
      ASSERT_TRUE(schema.ok()) << c.label << ": " << schema.error().message;
      EXPECT_EQ(schema->row_filter, *c.filter) << c.label;
    } else {
      ASSERT_FALSE(schema.ok()) << c.label;
      EXPECT_EQ(schema.error().message, kUnsupportedSchema) << c.label;
    }
  }
}

TEST(VorrikUnsupported, NothingIsWrittenAndTheReadsAnswerNothing) {
  VorrikDb db(
      "CREATE TABLE configs (id TEXT PRIMARY KEY, kind TEXT, user_id TEXT, name TEXT, enabled INTEGER, data TEXT)");
  // The table has user_id but no agent_id, so neither variant fits. The snapshot is taken before
  // the connect and compared after it, which catches a change anywhere in the file and not just in
  // configs.
  const std::string before = db.bytes();
  Status status = apply_vorrik_config(db.path(), kPort, "route-a", "chat_completions");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, kUnsupportedSchema);
  EXPECT_EQ(db.bytes(), before);
  EXPECT_EQ(db.count("velmora_config_backup"), -1);  // the adapter's tables were not created
  EXPECT_FALSE(vorrik_current_binding(db.path()));
  EXPECT_FALSE(vorrik_points_to_gateway(db.path(), kPort));
}

TEST(VorrikMissingFile, IsAnErrorAndIsNeverCreated) {
  test_support::TempHome home;
  // The path is put together by hand because constructing a VorrikDb would create the very file
  // whose absence is tested. The two reads report a missing file as an ordinary negative answer,
  // while connect and restore report an error.
  const fs::path db = home.path() / ".vorrik" / "vorrik.db";
  EXPECT_FALSE(apply_vorrik_config(db, kPort, "r", "chat_completions").ok());
  EXPECT_FALSE(restore_vorrik_config(db).ok());
  EXPECT_FALSE(vorrik_current_binding(db));
  EXPECT_FALSE(vorrik_points_to_gateway(db, kPort));
  EXPECT_FALSE(fs::exists(db));
}

// ---------------------------------------------------------------------------
// Connect and restore, for both schema variants

class VorrikBothSchemas : public ::testing::TestWithParam<std::string_view> {};

// The generated suffix replaces the default /0 and /1 in the test names. It goes by position, so
// the two schemas and the two names must stay in the same order.
INSTANTIATE_TEST_SUITE_P(Variants, VorrikBothSchemas, ::testing::Values(kScopeSchema, kUserAgentSchema),
                         [](const auto& info) {
                           return info.index == 0 ? std::string("scope") : std::string("user_agent");
                         });

// A connect to an empty table creates two rows, a provider and a setting, and records for each
// that nothing was there before. That record is a backup row with NULL data and NULL enabled, and
// it tells the restore to delete the row instead of rewriting it.
TEST_P(VorrikBothSchemas, FreshConnectInsertsSystemRowsAndRestoreDeletesThem) {
  VorrikDb db(GetParam());
  ASSERT_TRUE(apply_vorrik_config(db.path(), kPort, "route-a", "chat_completions").ok());

  const Row provider = db.row("provider", "velmora");
  EXPECT_TRUE(is_uuid_v4(provider.id)) << provider.id;
  EXPECT_EQ(provider.enabled, 1);
  EXPECT_EQ(provider.data, provider_entry());
  const Row setting = db.row("setting", "agents.defaults");
  EXPECT_EQ(setting.data, json({{"model", "velmora/route-a"}}));
  EXPECT_EQ(db.count("velmora_config_backup"), 2);
  EXPECT_EQ(db.count("velmora_config_owned"), 2);
  {
    // The inner block ends the statement and its connection before the restore. A SELECT that has
    // been stepped and not finished keeps a read lock, which could stand in the way of the
    // adapter's write.
    sqlite::Connection connection = db.open();
    auto select = connection.prepare(
        "SELECT count(*) FROM velmora_config_backup WHERE original_data IS NULL AND original_enabled IS NULL");
    ASSERT_TRUE(select.ok() && select->step().value_or(false));
    EXPECT_EQ(select->column_int(0), 2);
  }
  // The model is stored with a prefix and read back without it: "velmora/route-a" gives "route-a".
  EXPECT_EQ(vorrik_current_binding(db.path()), "route-a");
  EXPECT_TRUE(vorrik_points_to_gateway(db.path(), kPort));

  ASSERT_TRUE(restore_vorrik_config(db.path()).ok());
  EXPECT_TRUE(db.rows().empty());
  EXPECT_EQ(db.count("velmora_config_backup"), 0);
  EXPECT_EQ(db.count("velmora_config_owned"), 0);
  EXPECT_FALSE(vorrik_points_to_gateway(db.path(), kPort));

  // The adapter's tables still exist at this point but are empty, and that is what kNoBackup
  // stands for. A database that was never connected fails differently, as
  // RestoreWithoutTablesIsTheDatabaseError shows.
  Status again = restore_vorrik_config(db.path());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, kNoBackup);
}

TEST_P(VorrikBothSchemas, ExistingRowsKeepTheirOtherMembersAndGetTheGatewayOnesBack) {
  VorrikDb db(GetParam());
  // The spaces after the colons and the order of the members are deliberate. Parsing this text and
  // dumping it again would change both, so the later comparison with original_data can hold only
  // if the backup stored the text untouched.
  const std::string original_provider =
      R"({"apiKey": "sk-user", "apiBase": "https://api.example.com/v1", "timeout": 30, "headers": {"x": "1"}})";
  db.insert("p1", "provider", "velmora", 1, original_provider);
  db.insert("s1", "setting", "agents.defaults", 1, R"({"model":"gpt-5","temperature":0.5})");

  // The route itself contains a slash. The prefix is simply put in front, giving
  // "velmora/model/m1", and must not swallow or split the first part of the route.
  ASSERT_TRUE(apply_vorrik_config(db.path(), kPort, "model/m1", "chat_completions").ok());
  json expected = provider_entry();
  expected["timeout"] = 30;
  expected["headers"] = {{"x", "1"}};
  EXPECT_EQ(db.row("provider", "velmora").data, expected);
  EXPECT_EQ(db.row("provider", "velmora").id, "p1");
  EXPECT_EQ(db.row("setting", "agents.defaults").data, json({{"model", "velmora/model/m1"}, {"temperature", 0.5}}));
  {
    // The first backup keeps the row's own text, byte for byte.
    sqlite::Connection connection = db.open();
    auto select = connection.prepare("SELECT original_data FROM velmora_config_backup WHERE kind='provider'");
    ASSERT_TRUE(select.ok() && select->step().value_or(false));
    EXPECT_EQ(select->column_text(0), original_provider);
  }

  ASSERT_TRUE(restore_vorrik_config(db.path()).ok());
  // Compared as parsed JSON, since the restore edits members of the row's current object and the
  // layout of the text is not part of the promise. apiBase and apiKey return to the user's values,
  // while the two members the user never had disappear.
  EXPECT_EQ(db.row("provider", "velmora").data, json::parse(original_provider));  // "models", "apiType" removed
  EXPECT_EQ(db.row("setting", "agents.defaults").data, json({{"model", "gpt-5"}, {"temperature", 0.5}}));
  EXPECT_EQ(db.row("provider", "velmora").enabled, 1);
}

TEST_P(VorrikBothSchemas, ApiChoosesTheEndpointForm) {
  struct Case {
    const char* api;
    const char* base;
    const char* type;
  };
  // The messages form leaves the base without a path, and the other two add /v1; responses shares
  // its type with chat_completions. Both forms have to be recognised as this gateway, so the read
  // is checked for each.
  for (const Case& c : {Case{"messages", "http://127.0.0.1:9527", "anthropic-messages"},
                        Case{"chat_completions", "http://127.0.0.1:9527/v1", "openai-completions"},
                        Case{"responses", "http://127.0.0.1:9527/v1", "openai-completions"}}) {
    VorrikDb db(GetParam());
    ASSERT_TRUE(apply_vorrik_config(db.path(), kPort, "r", c.api).ok()) << c.api;
    const json data = db.row("provider", "velmora").data;
    EXPECT_EQ(data["apiBase"], c.base) << c.api;
    EXPECT_EQ(data["apiType"], c.type) << c.api;
    EXPECT_TRUE(vorrik_points_to_gateway(db.path(), kPort)) << c.api;
  }
}

TEST_P(VorrikBothSchemas, SecondConnectKeepsTheFirstBackup) {
  VorrikDb db(GetParam());
  db.insert("s1", "setting", "agents.defaults", 1, R"({"model":"gpt-5"})");
  ASSERT_TRUE(apply_vorrik_config(db.path(), kPort, "route-a", "chat_completions").ok());
  // By now the setting holds "velmora/route-a". If this connect took a new backup of the data, the
  // restore would bring back that value instead of "gpt-5". The provider did not exist before the
  // first connect, so the restore removes it even though the second connect found it.
  ASSERT_TRUE(apply_vorrik_config(db.path(), kPort, "route-b", "messages").ok());
  EXPECT_EQ(vorrik_current_binding(db.path()), "route-b");
  EXPECT_EQ(db.count("velmora_config_backup"), 2);
  ASSERT_TRUE(restore_vorrik_config(db.path()).ok());
  EXPECT_EQ(db.row("setting", "agents.defaults").data, json({{"model", "gpt-5"}}));
  EXPECT_FALSE(db.has_row("provider", "velmora"));
}

// Unlike the data, whose first backup stays, enabled follows the user's latest choice. A connect
// switches the provider on, and a 0 found later can only come from outside the adapter, so it has
// to win over the 1 that was recorded first.
TEST_P(VorrikBothSchemas, EnabledFollowsTheUser) {
  {
    // Switched off while connected: still off afterwards.
    VorrikDb db(GetParam());
    db.insert("p1", "provider", "velmora", 1, R"({"apiBase":"https://a.example/v1"})");
    ASSERT_TRUE(apply_vorrik_config(db.path(), kPort, "r", "chat_completions").ok());
    db.set_enabled("p1", 0);
    // The two reads differ on purpose: a disabled provider has no current binding, yet its stored
    // address still points to the gateway.
    EXPECT_FALSE(vorrik_current_binding(db.path()));
    EXPECT_TRUE(vorrik_points_to_gateway(db.path(), kPort));  // enabled does not matter here
    ASSERT_TRUE(restore_vorrik_config(db.path()).ok());
    EXPECT_EQ(db.row("provider", "velmora").enabled, 0);
    EXPECT_EQ(db.row("provider", "velmora").data, json({{"apiBase", "https://a.example/v1"}}));
  }
  {
    // Off before the connect: on while connected, off again after the restore.
    VorrikDb db(GetParam());
    db.insert("p1", "provider", "velmora", 0, R"({"apiBase":"https://a.example/v1"})");
    ASSERT_TRUE(apply_vorrik_config(db.path(), kPort, "r", "chat_completions").ok());
    EXPECT_EQ(db.row("provider", "velmora").enabled, 1);
    ASSERT_TRUE(restore_vorrik_config(db.path()).ok());
    EXPECT_EQ(db.row("provider", "velmora").enabled, 0);
  }
  {
    // Switched off between two connects: the second connect records 0 as the state to return to.
    VorrikDb db(GetParam());
    db.insert("p1", "provider", "velmora", 1, R"({"apiBase":"https://a.example/v1"})");
    ASSERT_TRUE(apply_vorrik_config(db.path(), kPort, "r", "chat_completions").ok());
    db.set_enabled("p1", 0);
    // Traced through the values: the row starts at 1, the user sets 0, this connect sets 1 again
    // and the restore must give 0. Going back to the first recorded state would give 1 and switch
    // on a provider the user had switched off.
    ASSERT_TRUE(apply_vorrik_config(db.path(), kPort, "r", "chat_completions").ok());
    EXPECT_EQ(db.row("provider", "velmora").enabled, 1);
    ASSERT_TRUE(restore_vorrik_config(db.path()).ok());
    EXPECT_EQ(db.row("provider", "velmora").enabled, 0);
  }
}

TEST_P(VorrikBothSchemas, UserEditsWhileConnectedSurviveTheRestore) {
  VorrikDb db(GetParam());
  db.insert("p1", "provider", "velmora", 1, R"({"apiBase":"https://a.example/v1","retries":1})");
  db.insert("s1", "setting", "agents.defaults", 1, R"({"model":"gpt-5"})");
  ASSERT_TRUE(apply_vorrik_config(db.path(), kPort, "r", "chat_completions").ok());
  // The edit starts from the connected data, so the gateway's members stay as the adapter wrote
  // them and just retries and proxy differ. The restore has to merge into this object: writing the
  // backup text back whole would return retries to 1 and drop proxy.
  json edited = db.row("provider", "velmora").data;
  edited["retries"] = 3;
  edited["proxy"] = "socks5://x";
  db.set_data("p1", edited.dump());
  db.remove("s1");  // deleted while connected: not recreated

  ASSERT_TRUE(restore_vorrik_config(db.path()).ok());
  EXPECT_EQ(db.row("provider", "velmora").data,
            json({{"apiBase", "https://a.example/v1"}, {"retries", 3}, {"proxy", "socks5://x"}}));
  EXPECT_FALSE(db.has_row("setting", "agents.defaults"));
}

TEST_P(VorrikBothSchemas, DeletedRowBetweenConnectsIsRecordedAsAbsent) {
  VorrikDb db(GetParam());
  db.insert("p1", "provider", "velmora", 1, R"({"apiBase":"https://a.example/v1"})");
  ASSERT_TRUE(apply_vorrik_config(db.path(), kPort, "r", "chat_completions").ok());
  db.remove("p1");
  // The connect finds no row and inserts one with a new id. The backup of p1 has to give way to
  // "was absent" here; if it stayed, the restore would bring the deleted provider back with its
  // old address.
  ASSERT_TRUE(apply_vorrik_config(db.path(), kPort, "r", "chat_completions").ok());
  EXPECT_NE(db.row("provider", "velmora").id, "p1");
  ASSERT_TRUE(restore_vorrik_config(db.path()).ok());
  EXPECT_FALSE(db.has_row("provider", "velmora"));  // the user removed it; it stays removed
}

TEST_P(VorrikBothSchemas, OriginalPointingAtThisGatewayRefusesTheRestore) {
  VorrikDb db(GetParam());
  // The user's own address is already the gateway's. Putting it back would leave the provider
  // pointing at the gateway after a restore that claims success, so the call has to fail with
  // kEndpointNotRestored and keep everything, backups included, as it was.
  db.insert("p1", "provider", "velmora", 1, R"({"apiBase":"http://127.0.0.1:9527/v1","apiKey":"k"})");
  ASSERT_TRUE(apply_vorrik_config(db.path(), kPort, "r", "chat_completions").ok());
  const std::string connected = db.bytes();
  Status status = restore_vorrik_config(db.path());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, kEndpointNotRestored);
  EXPECT_EQ(db.bytes(), connected);
  EXPECT_EQ(db.count("velmora_config_backup"), 2);
  // The key is still the gateway's and not the user's "k", which shows that no member was put back
  // before the refusal.
  EXPECT_EQ(db.row("provider", "velmora").data, provider_entry());
}

TEST_P(VorrikBothSchemas, RowsOutsideTheSystemScopeAndOtherRowsAreNotTouched) {
  VorrikDb db(GetParam());
  const bool scoped = GetParam() == kScopeSchema;
  // This row has the same kind and name as the adapter's provider and differs only in its scope. A
  // statement in the adapter that lacked the scope condition would change or delete it.
  const std::string user_row = scoped ? "INSERT INTO configs(id,kind,scope,scope_id,name,enabled,data) "
                                        "VALUES('u1','provider','user','42','velmora',1,'{\"apiBase\":\"https://u\"}')"
                                      : "INSERT INTO configs(id,kind,user_id,agent_id,name,enabled,data) "
                                        "VALUES('u1','provider','42','','velmora',1,'{\"apiBase\":\"https://u\"}')";
  db.exec(user_row);
  db.insert("o1", "provider", "openai", 1, R"({"apiBase":"https://api.openai.com/v1"})");
  const auto before = db.rows();
  ASSERT_TRUE(apply_vorrik_config(db.path(), kPort, "r", "chat_completions").ok());
  auto after = db.rows();
  // The two rows from before become four: the provider and the setting of the system scope are
  // added. The size has to be checked ahead of the loop, because after[key] adds an empty Row for
  // a missing key. Such a Row holds null data, so a lost row still fails the comparison.
  EXPECT_EQ(after.size(), before.size() + 2);
  for (const auto& [key, row] : before) EXPECT_EQ(after[key].data, row.data) << key;
  ASSERT_TRUE(restore_vorrik_config(db.path()).ok());
  after = db.rows();
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [key, row] : before) EXPECT_EQ(after[key].data, row.data) << key;
}

TEST_P(VorrikBothSchemas, BadRowsFailTheConnectAndChangeNothing) {
  struct Case {
    const char* label;
    const char* sql;  // run after the table exists
    // Without a value the exact message is left open, and the test asks only for a failure with
    // some text.
    std::optional<std::string_view> message;
  };
  // Written as raw SQL because insert() binds each column with its proper type. The values keep
  // their wrong types in the table: SQLite leaves a blob as it is in a TEXT column, and 'yes'
  // stays text in an INTEGER column since it is no number. The last two cases are valid JSON but
  // not objects, which is the case with a fixed message.
  const Case cases[] = {
      {"id stored as a blob",
       "INSERT INTO configs(id,kind,name,enabled,data) VALUES(X'70','provider','velmora',1,'{}')", std::nullopt},
      {"enabled stored as text",
       "INSERT INTO configs(id,kind,name,enabled,data) VALUES('p','provider','velmora','yes','{}')", std::nullopt},
      {"data not JSON", "INSERT INTO configs(id,kind,name,enabled,data) VALUES('p','provider','velmora',1,'{oops')",
       std::nullopt},
      {"data an array", "INSERT INTO configs(id,kind,name,enabled,data) VALUES('p','provider','velmora',1,'[1]')",
       kInvalidConfiguration},
      {"setting data a string",
       "INSERT INTO configs(id,kind,name,enabled,data) VALUES('s','setting','agents.defaults',1,'\"x\"')",
       kInvalidConfiguration},
  };
  for (const Case& c : cases) {
    VorrikDb db(GetParam());
    db.exec(c.sql);
    const std::string before = db.bytes();
    Status status = apply_vorrik_config(db.path(), kPort, "r", "chat_completions");
    ASSERT_FALSE(status.ok()) << c.label;
    if (c.message) {
      EXPECT_EQ(status.error().message, *c.message) << c.label;
    }
    EXPECT_FALSE(status.error().message.empty()) << c.label;
    EXPECT_EQ(db.bytes(), before) << c.label;
    // Creating a table is part of the transaction in SQLite, so a rollback removes the adapter's
    // tables too and the count is -1, not 0. In the last case the setting is the bad row, so the
    // provider must not remain changed either.
    EXPECT_EQ(db.count("velmora_config_backup"), -1) << c.label;  // rolled back with everything else
  }
}

TEST(VorrikBusy, ConnectWaitsForVorriksWriteToEnd) {
  VorrikDb db(kScopeSchema);
  sqlite::Connection vorrik = db.open();
  // BEGIN IMMEDIATE takes the write lock at once instead of at the first write. It has to be held
  // before the connect starts, or the connect could slip in first and nothing would be waited for.
  ASSERT_TRUE(vorrik.execute("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(vorrik.execute("INSERT INTO configs(id,kind,name,data) VALUES('o','provider','other','{}')").ok());
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(vorrik.execute("COMMIT").ok());
  });
  // Without a busy timeout this fails at once with "database is locked".
  Status status = apply_vorrik_config(db.path(), kPort, "r", "chat_completions");
  // The join comes before any ASSERT: returning from the test with a joinable thread would end the
  // whole program. It also makes sure the commit is done before the rows are counted, which are
  // Vorrik's row plus the adapter's two.
  finisher.join();
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(db.rows().size(), 3u);
}

// Connect and restore once the adapter's tables exist, while Vorrik holds a
// write transaction: a release within the busy timeout lets the call wait and
// succeed; a hold past it fails, leaving the database as Vorrik has it.
TEST(VorrikBusy, ConnectAndRestoreWaitForVorriksWriteTransaction) {
  struct Case {
    const char* label;
    bool restore;                    // else a second connect
    // Read only where succeeds is true. The failing cases hold the lock until the call returns, so
    // their 0 is not a duration.
    std::chrono::milliseconds hold;  // how long Vorrik keeps its transaction
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"connect, released after 0.5 s", false, std::chrono::milliseconds(500), true},
      {"restore, released after 0.5 s", true, std::chrono::milliseconds(500), true},
      {"connect, held until it returns", false, std::chrono::milliseconds(0), false},
      {"restore, held until it returns", true, std::chrono::milliseconds(0), false},
  };
  // Each case in its own thread and database: the long holds overlap. The
  // databases (each in a home of its own) are made and dropped here, in
  // reverse order, so HOME comes back as it was.
  std::vector<std::unique_ptr<VorrikDb>> dbs;
  for (std::size_t i = 0; i < cases.size(); ++i) dbs.push_back(std::make_unique<VorrikDb>(kScopeSchema));
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The references bind to the elements themselves, so the loop's index is not captured. Both
    // vectors must keep their elements in place until the threads are joined below.
    runs.emplace_back([&c = cases[i], &db = *dbs[i]] {
      // This first connect runs before the lock is taken. It creates the adapter's tables and two
      // backups, so the call under test meets nothing but the lock. A failed ASSERT up to this
      // point just leaves this thread's function, as no finisher is running yet.
      ASSERT_TRUE(apply_vorrik_config(db.path(), kPort, "r", "chat_completions").ok()) << c.label;
      sqlite::Connection vorrik = db.open();
      ASSERT_TRUE(vorrik.execute("BEGIN IMMEDIATE").ok()) << c.label;
      ASSERT_TRUE(vorrik.execute("INSERT INTO configs(id,kind,name,data) VALUES('o','provider','other','{}')").ok());
      // A hold meant to outlast the busy timeout lasts until the call has
      // returned: SQLite's timeout adds up the sleeps it asked for, and on a
      // loaded machine those sleeps overrun, so a fixed hold could end first.
      std::promise<void> returned;
      std::shared_future<void> call_returned = returned.get_future().share();
      std::thread finisher([&] {
        if (c.succeeds) {
          std::this_thread::sleep_for(c.hold);
        } else {
          // The limit of 60 s keeps the finisher from waiting for ever should the call hang; it
          // then commits and lets the call go on.
          call_returned.wait_for(std::chrono::seconds(60));
        }
        EXPECT_TRUE(vorrik.execute("COMMIT").ok()) << c.label;
      });
      const auto started = std::chrono::steady_clock::now();
      Status status =
          c.restore ? restore_vorrik_config(db.path()) : apply_vorrik_config(db.path(), kPort, "s", "chat_completions");
      // The time is taken before the finisher is released and joined, so it covers the call alone.
      // Releasing must come before joining: the other way round, the join would sit out the
      // finisher's 60 s limit in the failing cases.
      const auto waited = std::chrono::steady_clock::now() - started;
      returned.set_value();
      finisher.join();
      if (c.succeeds) {
        EXPECT_TRUE(status.ok()) << c.label << ": " << status.error().full_message();
        // Less than the 500 ms hold, because the finisher may start sleeping shortly before the
        // clock is read here, which makes the measured wait a little shorter.
        EXPECT_GE(waited, std::chrono::milliseconds(400)) << c.label;
        EXPECT_EQ(db.count("velmora_config_backup"), c.restore ? 0 : 2) << c.label;
      } else {
        ASSERT_FALSE(status.ok()) << c.label;
        EXPECT_NE(status.error().full_message().find("locked"), std::string::npos)
            << c.label << ": " << status.error().full_message();
        // The lower bound shows that the call kept waiting for the lock and did not give up at the
        // first refusal.
        EXPECT_GE(waited, std::chrono::milliseconds(4500)) << c.label;
        // Vorrik's own write stands; the adapter's tables are as the first connect left them.
        EXPECT_EQ(db.count("velmora_config_backup"), 2) << c.label;
      }
      // A successful restore removes the adapter's two rows and leaves Vorrik's one. In the other
      // three cases the provider, the setting and Vorrik's row are there, which makes 3.
      EXPECT_EQ(db.rows().size(), c.restore && c.succeeds ? 1u : 3u) << c.label;
    });
  }
  // All threads have to end before the databases go, since each one works on a VorrikDb it only
  // refers to.
  for (std::thread& run : runs) run.join();
  while (!dbs.empty()) dbs.pop_back();
}

TEST(VorrikRowIds, AnIntegerIdIsATypeErrorNotACrash) {
  // Without a declared type the column keeps the integer as it is.
  VorrikDb db(
      "CREATE TABLE configs (id PRIMARY KEY, kind TEXT, scope TEXT DEFAULT 'system', scope_id TEXT DEFAULT '', "
      "name TEXT, enabled INTEGER DEFAULT 1, data TEXT, updated_at TEXT)");
  // In a TEXT column the 7 would be stored as '7' and pass as an ordinary id. Here it reaches the
  // adapter as an integer, which has to end in an error with the file unchanged.
  db.exec("INSERT INTO configs(id,kind,name,enabled,data) VALUES(7,'provider','velmora',1,'{}')");
  const std::string before = db.bytes();
  Status status = apply_vorrik_config(db.path(), kPort, "r", "chat_completions");
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message.find("id"), std::string::npos) << status.error().message;
  EXPECT_EQ(db.bytes(), before);
}

// Without an earlier connect the adapter's tables do not exist, and SQLite's own message must come
// through. The restore does not create the tables, nor does it turn this into kNoBackup.
TEST_P(VorrikBothSchemas, RestoreWithoutTablesIsTheDatabaseError) {
  VorrikDb db(GetParam());
  Status status = restore_vorrik_config(db.path());
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message.find("no such table"), std::string::npos) << status.error().message;
}

TEST_P(VorrikBothSchemas, BackupWithoutOwnershipRowPutsTheGatewayMembersBack) {
  VorrikDb db(GetParam());
  db.insert("p1", "provider", "velmora", 1, R"({"apiBase":"https://a.example/v1","apiKey":"sk"})");
  ASSERT_TRUE(apply_vorrik_config(db.path(), kPort, "r", "chat_completions").ok());
  json edited = db.row("provider", "velmora").data;
  edited["extra"] = true;
  db.set_data("p1", edited.dump());
  // Leaves the backups but takes away the record of what the adapter wrote. The restore then has
  // to go by the gateway's known members: apiBase and apiKey return from the backup, apiType and
  // models go because the backup lacks them, and the user's extra stays.
  db.exec("DROP TABLE velmora_config_owned");

  ASSERT_TRUE(restore_vorrik_config(db.path()).ok());
  EXPECT_EQ(db.row("provider", "velmora").data,
            json({{"apiBase", "https://a.example/v1"}, {"apiKey", "sk"}, {"extra", true}}));
  // The gateway created the setting row; with only gateway members left it goes.
  EXPECT_FALSE(db.has_row("setting", "agents.defaults"));
  EXPECT_EQ(db.count("velmora_config_backup"), 0);
}

// ---------------------------------------------------------------------------
// The two reads

TEST_P(VorrikBothSchemas, CurrentBindingNeedsBothRowsEnabledAndA127Base) {
  // The rows are inserted directly, with no connect before, so the read has to manage without the
  // adapter's tables. The port is not compared, and port 1 with another path still counts. An
  // empty route and no binding are different answers: "velmora/" gives an empty string, a foreign
  // model gives nullopt.
  struct Case {
    const char* label;
    const char* provider;
    std::int64_t provider_enabled;
    const char* setting;
    std::int64_t setting_enabled;
    std::optional<std::string> binding;
  };
  const Case cases[] = {
      {"connected", R"({"apiBase":"http://127.0.0.1:9527/v1"})", 1, R"({"model":"velmora/r1"})", 1, "r1"},
      {"any port and path", R"({"apiBase":"http://127.0.0.1:1/x"})", 1, R"({"model":"velmora/model/m"})", 1, "model/m"},
      {"empty rest", R"({"apiBase":"http://127.0.0.1:9527"})", 1, R"({"model":"velmora/"})", 1, ""},
      {"provider disabled", R"({"apiBase":"http://127.0.0.1:9527/v1"})", 0, R"({"model":"velmora/r1"})", 1,
       std::nullopt},
      {"setting disabled", R"({"apiBase":"http://127.0.0.1:9527/v1"})", 1, R"({"model":"velmora/r1"})", 0,
       std::nullopt},
      {"localhost", R"({"apiBase":"http://localhost:9527/v1"})", 1, R"({"model":"velmora/r1"})", 1, std::nullopt},
      {"model not virtual", R"({"apiBase":"http://127.0.0.1:9527/v1"})", 1, R"({"model":"gpt-5"})", 1, std::nullopt},
      {"model not text", R"({"apiBase":"http://127.0.0.1:9527/v1"})", 1, R"({"model":5})", 1, std::nullopt},
      {"provider not JSON", R"({apiBase)", 1, R"({"model":"velmora/r1"})", 1, std::nullopt},
      {"base not text", R"({"apiBase":1})", 1, R"({"model":"velmora/r1"})", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    VorrikDb db(GetParam());
    db.insert("p", "provider", "velmora", c.provider_enabled, c.provider);
    db.insert("s", "setting", "agents.defaults", c.setting_enabled, c.setting);
    // Data that cannot be used, such as broken JSON or a number in place of text, has to come back
    // as no binding and not as an exception.
    EXPECT_EQ(vorrik_current_binding(db.path()), c.binding) << c.label;
  }
}

TEST_P(VorrikBothSchemas, PointsToGatewayNeeds127AndThePort) {
  struct Case {
    const char* label;
    const char* provider;
    bool expected;
  };
  // Host and port must both match and the path is free. The text without a scheme is refused
  // although host and port look right, and localhost does not count as 127.0.0.1.
  const Case cases[] = {
      {"this port", R"({"apiBase":"http://127.0.0.1:9527/v1"})", true},
      {"without path", R"({"apiBase":"http://127.0.0.1:9527"})", true},
      {"other port", R"({"apiBase":"http://127.0.0.1:9528/v1"})", false},
      {"no port", R"({"apiBase":"http://127.0.0.1/v1"})", false},
      {"localhost", R"({"apiBase":"http://localhost:9527/v1"})", false},
      {"not a URL", R"({"apiBase":"127.0.0.1:9527"})", false},
      {"no apiBase", R"({"apiKey":"x"})", false},
      {"bad JSON", R"({)", false},
  };
  for (const Case& c : cases) {
    VorrikDb db(GetParam());
    // The provider is stored disabled and no setting row is added, so the positive cases also show
    // that neither of these affects the answer.
    db.insert("p", "provider", "velmora", 0, c.provider);
    EXPECT_EQ(vorrik_points_to_gateway(db.path(), kPort), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace velmora::agents
