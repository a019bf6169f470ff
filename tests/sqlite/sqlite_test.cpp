/*
 * Runs the SQLite wrapper against in-memory databases: binding, stepping, column reads, error
 * texts and transactions. Every test but the last starts from memory_db, which gives it a database
 * of its own with one empty table, so no test sees another's rows. Rows go in through execute or
 * execute_bound and are read back through value_of or a statement the test steps itself. The last
 * test opens a path instead, to see an open fail.
 */
#include "sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace velmora::sqlite {
namespace {

// The column v has no declared type, so SQLite keeps each value in the class it was inserted with:
// 2 stays an integer and 2.5 a real. The column tests rely on that.
Connection memory_db() {
  Result<Connection> c = Connection::open(":memory:", kReadWrite | kCreate | kNoMutex);
  EXPECT_TRUE(c.ok());
  Connection conn = std::move(c).value();
  EXPECT_TRUE(conn.execute("CREATE TABLE t (k TEXT PRIMARY KEY, v NOT NULL)").ok());
  return conn;
}

// An empty result means that no row has the key, or that its value is not one column_text gives as
// text, such as an integer.
std::optional<std::string> value_of(Connection& c, std::string_view key) {
  Result<Statement> s = c.prepare("SELECT v FROM t WHERE k = ?1");
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(s->bind_all(key).ok());
  Result<bool> row = s->step();
  EXPECT_TRUE(row.ok());
  if (!*row) return std::nullopt;
  return s->column_text(0);
}

TEST(Sqlite, BoundValuesAreDataNeverSql) {
  Connection c = memory_db();
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(execute_bound(c, "INSERT INTO t (k, v) VALUES (?1, ?2)", std::string("a"), hostile).ok());
  EXPECT_EQ(value_of(c, "a"), hostile);
  // The lookup binds the same string as a key: it finds no row, and succeeds only because the
  // table is still there.
  EXPECT_EQ(value_of(c, hostile), std::nullopt);
  EXPECT_EQ(c.changes(), 1);
}

// Kept statistics would show as memory in use; keeping them costs a mutex that
// every connection in the process shares, taken at each allocation.
TEST(Sqlite, TheLibraryKeepsNoProcessWideMemoryStatistics) {
  Connection c = memory_db();
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES ('a', 'one')").ok());
  EXPECT_EQ(value_of(c, "a"), "one");
  // The connection is still open and holds a row here, so a library that kept statistics would
  // report more than zero.
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST(Sqlite, StepsRowsAndReadsColumns) {
  Connection c = memory_db();
  // One row each of text, integer, real and blob, then a value typed TEXT whose first byte, ff,
  // never occurs in UTF-8.
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES ('a', 'one'); INSERT INTO t VALUES ('b', 2);"
                        "INSERT INTO t VALUES ('c', 2.5); INSERT INTO t VALUES ('d', x'6869');"
                        "INSERT INTO t VALUES ('e', CAST(x'ff00' AS TEXT))")
                  .ok());
  Result<Statement> s = c.prepare("SELECT k, v FROM t ORDER BY k");
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->column_count(), 2);
  struct Row {
    const char* key;
    std::optional<std::string> text;
  };
  // Only TEXT holding valid UTF-8 reads as text; nothing is converted.
  const Row expected[] = {
      {"a", "one"}, {"b", std::nullopt}, {"c", std::nullopt}, {"d", std::nullopt}, {"e", std::nullopt}};
  for (const Row& row : expected) {
    ASSERT_TRUE(s->step().value()) << row.key;
    EXPECT_EQ(s->column_text(0), row.key);
    EXPECT_EQ(s->column_text(1), row.text) << row.key;
  }
  EXPECT_FALSE(s->step().value());
  // Without the reset the statement would not be back before its first row, which the next step
  // expects.
  ASSERT_TRUE(s->reset().ok());
  ASSERT_TRUE(s->step().value());
  EXPECT_EQ(s->column_text(0), "a");
}

TEST(Sqlite, NumbersAndNullsBind) {
  Connection c = memory_db();
  // 2 to the power 40 does not fit in 32 bits, so a bind or a read that went through int would
  // change it.
  ASSERT_TRUE(execute_bound(c, "INSERT INTO t VALUES (?1, ?2)", std::string("i"), int64_t{1} << 40).ok());
  ASSERT_TRUE(execute_bound(c, "INSERT INTO t VALUES (?1, ?2)", std::string("d"), 0.25).ok());
  Result<Statement> s = c.prepare("SELECT v FROM t WHERE k = ?1");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->bind(1, std::string_view("i")).ok());
  ASSERT_TRUE(s->step().value());
  EXPECT_EQ(s->column_int(0), int64_t{1} << 40);
  // Selecting the parameter itself needs no table; v is NOT NULL and could not hold the null.
  Result<Statement> n = c.prepare("SELECT ?1");
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE(n->bind_null(1).ok());
  ASSERT_TRUE(n->step().value());
  EXPECT_TRUE(n->column_is_null(0));
  EXPECT_FALSE(n->bind(2, 1).ok()) << "out-of-range parameter index";
}

TEST(Sqlite, ErrorsCarrySqlitesOwnMessage) {
  Connection c = memory_db();
  struct Case {
    const char* label;
    std::string sql;
    std::string message;
  };
  // The WHEN clause limits the trigger to the key 'x', so the 'dup' rows reach the uniqueness
  // check.
  ASSERT_TRUE(
      c.execute("CREATE TRIGGER no_x BEFORE INSERT ON t WHEN NEW.k = 'x' BEGIN SELECT RAISE(ABORT, 'refused'); END")
          .ok());
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES ('dup', 1)").ok());
  const Case cases[] = {
      {"syntax", "SELEC 1", "near \"SELEC\": syntax error"},
      {"missing table", "SELECT * FROM nope", "no such table: nope"},
      {"constraint", "INSERT INTO t VALUES ('dup', 2)", "UNIQUE constraint failed: t.k"},
      {"trigger", "INSERT INTO t VALUES ('x', 1)", "refused"},
  };
  // The first two cases fail while SQLite prepares the statement, the last two while it runs. A
  // failed insert leaves no row behind, so the same SQL can be run again through execute_bound and
  // must give the same message.
  for (const Case& k : cases) {
    Status s = c.execute(k.sql);
    ASSERT_FALSE(s.ok()) << k.label;
    EXPECT_EQ(s.error().message, k.message) << k.label;
    Status bound = execute_bound(c, k.sql);
    ASSERT_FALSE(bound.ok()) << k.label;
    EXPECT_EQ(bound.error().message, k.message) << k.label;
  }
}

TEST(Sqlite, TransactionsCommitAndRollBack) {
  Connection c = memory_db();
  EXPECT_FALSE(c.in_transaction());
  // A deferred BEGIN takes no lock yet, but the connection counts as in a transaction at once.
  ASSERT_TRUE(begin(c, TransactionMode::deferred).ok());
  EXPECT_TRUE(c.in_transaction());
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES ('a', 1)").ok());
  rollback_quietly(c);
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(value_of(c, "a"), std::nullopt);

  ASSERT_TRUE(begin(c, TransactionMode::immediate).ok());
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES ('b', 'two')").ok());
  ASSERT_TRUE(commit(c).ok());
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(value_of(c, "b"), "two");
  rollback_quietly(c);  // no transaction: nothing happens
  EXPECT_EQ(value_of(c, "b"), "two");
  EXPECT_FALSE(commit(c).ok()) << "COMMIT without a transaction";
}

TEST(Sqlite, OpenFailureReportsAndLeavesNoHandle) {
  // kCreate lets SQLite make the database file, not the folders above it.
  Result<Connection> c = Connection::open("/nonexistent-dir/x/y.db", kReadWrite | kCreate);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message, "unable to open database file");
}

}  // namespace
}  // namespace velmora::sqlite
