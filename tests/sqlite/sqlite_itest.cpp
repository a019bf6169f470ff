#include "sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "support/temp_home_support.h"

namespace velmora::sqlite {
namespace {

using std::chrono::milliseconds;

TEST(SqliteFile, BusyTimeoutBoundsTheWaitForAWriter) {
  velmora::test_support::TempHome home;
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
  velmora::test_support::TempHome home;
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

// Makes a folder refuse new files, even to root (FS_IMMUTABLE_FL), while it lives.
class ImmutableFolder {
 public:
  explicit ImmutableFolder(const std::filesystem::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~ImmutableFolder() {
    int flags = 0;
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

TEST(SqliteFile, AWalDatabaseInAFolderWeCannotWriteOpensAsAnImmutableSnapshot) {
  velmora::test_support::TempHome home;
  const std::filesystem::path dir = home.path() / "other #tool?";  // characters a URI must escape
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "source.db").string();
  {
    Connection c = Connection::open(path, kReadWrite | kCreate).value();
    ASSERT_TRUE(c.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (42)").ok());
  }  // the last close checkpoints and removes -wal and -shm; the file stays in WAL mode
  ASSERT_FALSE(std::filesystem::exists(path + "-shm"));
  ImmutableFolder locked(dir);
  if (!locked.set()) GTEST_SKIP() << "this file system cannot make a folder immutable";

  // Plain read-only cannot create the -shm file the WAL mode needs.
  Connection plain = Connection::open(path, kReadOnly).value();
  EXPECT_FALSE(plain.execute("SELECT count(*) FROM t").ok());

  Result<Connection> ro = open_read_only(path);
  ASSERT_TRUE(ro.ok()) << ro.error().message;
  Result<std::optional<std::string>> value = query_text(*ro, "SELECT CAST(x AS TEXT) FROM t");
  ASSERT_TRUE(value.ok()) << value.error().message;
  EXPECT_EQ(*value, std::optional<std::string>("42"));
  EXPECT_FALSE(ro->execute("INSERT INTO t VALUES (1)").ok());
  EXPECT_FALSE(std::filesystem::exists(path + "-shm"));
}

TEST(SqliteFile, OpenReadOnlyReadsAWritableFolderDirectlyAndRefusesAMissingFile) {
  velmora::test_support::TempHome home;
  const std::string path = (home.path() / "plain.db").string();
  {
    Connection c = Connection::open(path, kReadWrite | kCreate).value();
    ASSERT_TRUE(c.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES ('live')").ok());
    // Uncommitted to the main file yet: a plain read-only open sees the log, a snapshot would not.
    Connection writer = Connection::open(path, kReadWrite).value();
    ASSERT_TRUE(writer.execute("PRAGMA wal_autocheckpoint = 0; UPDATE t SET x = 'in the log'").ok());
    Result<Connection> ro = open_read_only(path);
    ASSERT_TRUE(ro.ok());
    EXPECT_EQ(query_text(*ro, "SELECT x FROM t").value(), std::optional<std::string>("in the log"));
  }
  EXPECT_FALSE(open_read_only((home.path() / "missing.db").string()).ok());
  EXPECT_FALSE(std::filesystem::exists(home.path() / "missing.db"));
}

// The writer syncs what passive checkpoints copied; a database without a
// file (in memory) has nothing to sync and must not be taken for a failure.
TEST(SqliteFile, SyncDatabaseFileSyncsAFileAndSkipsAMemoryDatabase) {
  velmora::test_support::TempHome home;
  const std::string path = (home.path() / "synced.db").string();
  Connection c = Connection::open(path, kReadWrite | kCreate).value();
  ASSERT_TRUE(c.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1)").ok());
  Result<CheckpointFrames> copied = checkpoint_passive(c);
  ASSERT_TRUE(copied.ok());
  EXPECT_GT(copied->copied, 0);
  EXPECT_TRUE(sync_database_file(c).ok());

  Connection memory = Connection::open(":memory:", kReadWrite | kCreate).value();
  ASSERT_TRUE(memory.execute("CREATE TABLE t (x); INSERT INTO t VALUES (1)").ok());
  EXPECT_TRUE(sync_database_file(memory).ok());
}

// The writer syncs the log on its own and starts a checkpoint by the log's
// length: the sync must reach the log (not the database), say when there is
// none to reach, and the count follow each commit, down again once the log
// starts over.
TEST(SqliteFile, TheLogIsSyncedAndItsFramesCountedAfterEachCommit) {
  velmora::test_support::TempHome home;
  const std::string path = (home.path() / "log.db").string();
  std::atomic<int> frames{-1};
  Connection c = Connection::open(path, kReadWrite | kCreate).value();
  ASSERT_TRUE(c.execute("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0").ok());
  track_log_frames(c, frames);
  ASSERT_TRUE(c.execute("CREATE TABLE t (x)").ok());
  const int after_create = frames.load();
  EXPECT_GT(after_create, 0);
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (zeroblob(20000))").ok());
  EXPECT_GT(frames.load(), after_create + 4) << "five pages of blob at least";
  Result<bool> synced = sync_log_file(c);
  ASSERT_TRUE(synced.ok()) << synced.error().message;
  EXPECT_TRUE(*synced);

  // A log copied whole starts over at the next commit.
  ASSERT_TRUE(c.execute("PRAGMA wal_checkpoint(PASSIVE)").ok());
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)").ok());
  EXPECT_LE(frames.load(), 3);

  // Outside WAL mode there is no log to sync.
  Connection rollback = Connection::open((home.path() / "rollback.db").string(), kReadWrite | kCreate).value();
  ASSERT_TRUE(rollback.execute("CREATE TABLE t (x); INSERT INTO t VALUES (1)").ok());
  synced = sync_log_file(rollback);
  ASSERT_TRUE(synced.ok());
  EXPECT_FALSE(*synced);
}

}  // namespace
}  // namespace velmora::sqlite
