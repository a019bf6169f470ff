// The log-batching layer against real database files: commits seen whole by
// other connections and by a copy of the files, failed log writes, the log
// starting over, and frames rewritten within a transaction.

#include "sqlite/log_batching.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "sqlite/sqlite.h"
#include "support/log_sync_recorder_support.h"
#include "support/temp_home_support.h"

namespace velmora::sqlite {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The layer under test on its own files: a table shaped as the request log
// (a random text key and its index), a writer through the layer over the
// recorder, and other connections straight on the recorder.
class LogBatchingTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kBound = sqlite::LogBatchingVfs::kDefaultBound;

  void SetUp() override { fs::create_directories(path().parent_path()); }

  fs::path path() const { return home_.data_dir() / "layer.db"; }

  sqlite::Connection connect(const char* vfs) {
    Result<sqlite::Connection> c =
        sqlite::Connection::open(path().string(), sqlite::kReadWrite | sqlite::kCreate | sqlite::kNoMutex, vfs);
    if (!c.ok()) throw std::runtime_error("open failed: " + c.error().message);
    if (!c->set_busy_timeout(5s).ok() ||
        !c->execute("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; PRAGMA synchronous = NORMAL; "
                    "CREATE TABLE IF NOT EXISTS t (id TEXT PRIMARY KEY, data TEXT NOT NULL)")
             .ok()) {
      throw std::runtime_error("set-up failed");
    }
    return std::move(c).value();
  }

  static std::string key(int i) {
    std::mt19937_64 random(static_cast<std::uint64_t>(i) * 7919 + 1);
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    return text;
  }
  static std::string data(int i, std::size_t size) { return std::string(size, static_cast<char>('a' + i % 26)); }

  static Status insert(sqlite::Connection& c, int i, std::size_t size) {
    RETURN_IF_ERROR(sqlite::begin(c, sqlite::TransactionMode::immediate));
    Status inserted = [&]() -> Status {
      ASSIGN_OR_RETURN(sqlite::Statement s, c.prepare("INSERT INTO t (id, data) VALUES (?1, ?2)"));
      RETURN_IF_ERROR(s.bind(1, key(i)));
      RETURN_IF_ERROR(s.bind(2, data(i, size)));
      RETURN_IF_ERROR(s.run());
      return sqlite::commit(c);
    }();
    if (!inserted.ok()) sqlite::rollback_quietly(c);
    return inserted;
  }

  // "rows bytes" of what `c` sees now.
  static std::string summary(sqlite::Connection& c) {
    return sqlite::query_text(c, "SELECT count(*) || ' ' || total(length(data)) FROM t").value().value_or("");
  }
  static std::string expected(std::size_t rows, std::size_t bytes) {
    return std::to_string(rows) + " " + std::to_string(bytes) + ".0";
  }
  // Row `i`'s data as `c` sees it, empty when it has none.
  static std::string row_data(sqlite::Connection& c, int i) {
    Result<sqlite::Statement> s = c.prepare("SELECT data FROM t WHERE id = ?1");
    if (!s.ok() || !s->bind(1, key(i)).ok() || !s->step().value_or(false)) return "";
    return s->column_text(0).value_or("");
  }
  static std::string integrity(sqlite::Connection& c) {
    return sqlite::query_text(c, "PRAGMA integrity_check").value().value_or("");
  }

  // What a kill would leave: the database and its log as they are in the
  // files now, opened elsewhere (SQLite then rebuilds its index from the log,
  // checking every frame's checksum).
  sqlite::Connection copy_of_files() {
    const fs::path copy = path().parent_path() / "copy" / "layer.db";
    fs::create_directories(copy.parent_path());
    fs::copy_file(path(), copy, fs::copy_options::overwrite_existing);
    fs::copy_file(path().string() + "-wal", copy.string() + "-wal", fs::copy_options::overwrite_existing);
    fs::remove(copy.string() + "-shm");
    Result<sqlite::Connection> c = sqlite::Connection::open(copy.string(), sqlite::kReadWrite);
    if (!c.ok()) throw std::runtime_error("copy open failed: " + c.error().message);
    return std::move(c).value();
  }

  velmora::test_support::TempHome home_;
  velmora::test_support::LogSyncRecorder recorder_;
  sqlite::LogBatchingVfs layer_{"log-batching-under-test", recorder_.vfs(), kBound};
};

// Commits of varied size (one several times the bound) while another
// connection keeps copying the log into the database and starting it over:
// a reader sees each commit whole as soon as it returns, and so does a copy
// of the files.
TEST_F(LogBatchingTest, AnotherConnectionSeesEveryCommitAtOnce) {
  constexpr std::size_t kSizes[] = {40, 700, 5000, 30000, 200000, 300};
  sqlite::Connection writer = connect(layer_.name());
  sqlite::Connection reader = connect(nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> log_restarts{0};
  std::thread checkpointer([&] {
    sqlite::Connection c = connect(nullptr);
    const char* modes[] = {"PASSIVE", "RESTART", "TRUNCATE"};
    for (int n = 0; !done.load(); ++n) {
      Result<sqlite::Statement> s = c.prepare(std::string("PRAGMA wal_checkpoint(") + modes[n % 3] + ")");
      if (s.ok() && s->step().value_or(false) && n % 3 != 0 && s->column_int(0) == 0) ++log_restarts;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::size_t bytes = 0;
  for (int i = 0; i < 240; ++i) {
    const std::size_t size = i == 100 ? 1536 * 1024 : kSizes[i % std::size(kSizes)];
    ASSERT_TRUE(insert(writer, i, size).ok()) << i;
    bytes += size;
    ASSERT_EQ(summary(reader), expected(i + 1, bytes)) << "after commit " << i;
    ASSERT_EQ(row_data(reader, i), data(i, size)) << "row " << i;
  }
  done = true;
  checkpointer.join();
  EXPECT_GT(log_restarts.load(), 0) << "the log never started over";
  EXPECT_EQ(integrity(reader), "ok");
  sqlite::Connection copy = copy_of_files();
  EXPECT_EQ(summary(copy), expected(240, bytes));
  EXPECT_EQ(integrity(copy), "ok");
}

// A write that fails when the gathered frames go to the file fails the
// commit with its error, whether it comes at the commit's last frame or at
// the bound; the commit is not seen, and the next one, once writes succeed,
// is stored whole.
TEST_F(LogBatchingTest, AFailedLogWriteFailsTheCommitWithItsError) {
  for (const std::size_t size : {std::size_t{600}, 3 * kBound}) {
    SCOPED_TRACE(size);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path().string() + suffix);
    sqlite::Connection writer = connect(layer_.name());
    sqlite::Connection reader = connect(nullptr);
    ASSERT_TRUE(insert(writer, 1, size).ok());
    recorder_.fail_log_writes(SQLITE_IOERR_WRITE);
    ASSERT_TRUE(sqlite::begin(writer, sqlite::TransactionMode::immediate).ok());
    ASSERT_TRUE(sqlite::execute_bound(writer, "INSERT INTO t (id, data) VALUES (?1, ?2)", key(2), data(2, size)).ok());
    const Status failed = sqlite::commit(writer);
    const int code = sqlite3_extended_errcode(writer.handle());
    sqlite::rollback_quietly(writer);
    recorder_.fail_log_writes(SQLITE_OK);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(code, SQLITE_IOERR_WRITE) << failed.error().message;
    EXPECT_EQ(summary(reader), expected(1, size));
    ASSERT_TRUE(insert(writer, 3, size).ok());
    EXPECT_EQ(summary(reader), expected(2, 2 * size));
    EXPECT_EQ(row_data(reader, 2), "");
    EXPECT_EQ(integrity(reader), "ok");
    sqlite::Connection copy = copy_of_files();
    EXPECT_EQ(summary(copy), expected(2, 2 * size));
  }
}

// Once the log is all copied it starts over at its first byte: the commit
// that restarts it writes the log's header (which SQLite syncs before any
// frame) and then its frames in one write, and the log is cut back to the
// journal size limit; after a truncating checkpoint the same from an empty
// file.
TEST_F(LogBatchingTest, TheLogStartsOverInOneWritePerCommit) {
  sqlite::Connection writer = connect(layer_.name());
  ASSERT_TRUE(writer.execute("PRAGMA journal_size_limit = 65536").ok());
  sqlite::Connection other = connect(nullptr);
  const std::string log = path().string() + "-wal";
  int rows = 0;
  for (; rows < 60; ++rows) ASSERT_TRUE(insert(writer, rows, 700).ok());
  const auto grown = fs::file_size(log);
  ASSERT_GT(grown, 65536u);
  for (const char* checkpoint : {"PRAGMA wal_checkpoint(PASSIVE)", "PRAGMA wal_checkpoint(TRUNCATE)"}) {
    SCOPED_TRACE(checkpoint);
    ASSERT_TRUE(other.execute(checkpoint).ok());
    const std::uint64_t before = recorder_.log_writes();
    ASSERT_TRUE(insert(writer, rows++, 700).ok());
    EXPECT_EQ(recorder_.log_writes() - before, 2u);
    EXPECT_EQ(recorder_.last_log_offset(), 32);
    EXPECT_GE(recorder_.last_log_amount(), 2 * (4096 + 24));
    EXPECT_EQ(recorder_.last_log_amount() % (4096 + 24), 0);
    EXPECT_LE(fs::file_size(log), 65536u);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(insert(writer, rows++, 700).ok());
    EXPECT_EQ(summary(other), expected(static_cast<std::size_t>(rows), static_cast<std::size_t>(rows) * 700));
  }
  EXPECT_EQ(integrity(other), "ok");
  sqlite::Connection copy = copy_of_files();
  EXPECT_EQ(summary(copy), expected(static_cast<std::size_t>(rows), static_cast<std::size_t>(rows) * 700));
}

// A transaction larger than the writer's cache spills frames before its
// commit and then writes some of the same pages again: SQLite overwrites
// those frames in place and rewrites the checksums of every frame after the
// first one overwritten, reading them back from the log.
TEST_F(LogBatchingTest, FramesRewrittenWithinATransactionKeepTheirChecksums) {
  sqlite::Connection writer = connect(layer_.name());
  ASSERT_TRUE(writer.execute("PRAGMA cache_size = 8").ok());
  sqlite::Connection reader = connect(nullptr);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(sqlite::begin(writer, sqlite::TransactionMode::immediate).ok());
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(
          sqlite::execute_bound(writer, "INSERT INTO t (id, data) VALUES (?1, ?2)", key(round * 1000 + i), data(i, 900))
              .ok());
    }
    ASSERT_TRUE(writer.execute("UPDATE t SET data = upper(data)").ok());
    ASSERT_TRUE(sqlite::commit(writer).ok());
  }
  const std::string upper = "SELECT CAST(count(*) AS TEXT) FROM t WHERE data = upper(data)";
  EXPECT_EQ(summary(reader), expected(400, 400 * 900));
  EXPECT_EQ(sqlite::query_text(reader, upper).value(), "400");
  sqlite::Connection copy = copy_of_files();
  EXPECT_EQ(summary(copy), expected(400, 400 * 900));
  EXPECT_EQ(sqlite::query_text(copy, upper).value(), "400");
  EXPECT_EQ(integrity(copy), "ok");
}

}  // namespace
}  // namespace velmora::sqlite
