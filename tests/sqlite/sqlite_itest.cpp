#include "sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/temp_home_support.h"

namespace velmora::sqlite {
namespace {

using std::chrono::milliseconds;

TEST(SqliteFile, BusyTimeoutBoundsTheWaitForAWriter) {
  velmora::testing::TempHome home;
  const std::string path = (home.path() / "busy.db").string();
  const int flags = kReadWrite | kCreate | kNoMutex;
  Connection holder = Connection::open(path, flags).value();
  ASSERT_TRUE(holder.execute("CREATE TABLE t (x)").ok());
  ASSERT_TRUE(begin(holder, TransactionMode::immediate).ok());

  Connection waiter = Connection::open(path, flags).value();
  ASSERT_TRUE(waiter.set_busy_timeout(milliseconds(300)).ok());
  const auto start = std::chrono::steady_clock::now();
  Status s = begin(waiter, TransactionMode::immediate);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "database is locked");
  EXPECT_EQ(s.error().kind, ErrorKind::timeout);
  EXPECT_GE(waited, milliseconds(250));
  EXPECT_LT(waited, milliseconds(3000));

  ASSERT_TRUE(commit(holder).ok());
  EXPECT_TRUE(begin(waiter, TransactionMode::immediate).ok());
  rollback_quietly(waiter);
}

TEST(SqliteFile, ReadOnlyOpenRefusesWrites) {
  velmora::testing::TempHome home;
  const std::string path = (home.path() / "ro.db").string();
  {
    Connection c = Connection::open(path, kReadWrite | kCreate).value();
    ASSERT_TRUE(c.execute("CREATE TABLE t (x)").ok());
  }
  Connection ro = Connection::open(path, kReadOnly).value();
  Status s = ro.execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "attempt to write a readonly database");
  EXPECT_FALSE(Connection::open((home.path() / "missing.db").string(), kReadOnly).ok());
}

}  // namespace
}  // namespace velmora::sqlite
