#pragma once
// A thin, owning wrapper around the SQLite C API: one connection, prepared
// statements with positional parameters, row stepping, column access and
// transactions. Every value reaches SQL through a bound parameter; only constant
// SQL text is ever prepared or executed.
//
// Errors carry SQLite's own message (sqlite3_errmsg) and ErrorKind::timeout for a
// busy or locked database. A Connection serves one thread at a time and is never
// shared; a Statement must not outlive its Connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::sqlite {

class Statement;

// Flags for Connection::open (values of SQLITE_OPEN_*; spelled here so that callers
// need not include sqlite3.h).
enum OpenFlag : int {
  kReadOnly = 0x00000001,
  kReadWrite = 0x00000002,
  kCreate = 0x00000004,
  kUri = 0x00000040,
  kNoMutex = 0x00008000,
};

enum class TransactionMode { deferred, immediate };

class Connection {
 public:
  // Opens `path` with `flags` through the VFS named `vfs` (the default one
  // when null). Fails with SQLite's message.
  static Result<Connection> open(const std::string& path, int flags, const char* vfs = nullptr);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // closes the connection; statements must be gone by then

  Status set_busy_timeout(std::chrono::milliseconds timeout);

  // Runs constant SQL text, which may hold several statements (no parameters).
  Status execute(std::string_view sql);

  // Prepares one statement; the text after the first statement is ignored.
  Result<Statement> prepare(std::string_view sql);

  // True while an explicit transaction is open (SQLite is not in autocommit).
  bool in_transaction() const;

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int64_t changes() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A prepared statement. Parameters are 1-based, columns 0-based.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind(int index, std::string_view text);  // the text is copied
  // Not copied: the text must stay valid and unchanged while it is bound
  // (until the parameter is bound again or the statement is destroyed).
  Status bind_unowned(int index, std::string_view text);
  Status bind(int index, int64_t value);
  Status bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Status bind(int index, double value);
  Status bind_null(int index);

  // Binds its arguments to ?1, ?2, ... in order.
  template <class... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status status;
    ((status.ok() ? (status = bind(++index, args), 0) : 0), ...);
    return status;
  }

  // Advances to the next row: true when a row is available, false when done.
  Result<bool> step();

  // Steps until the statement is done (for statements that return no rows).
  Status run();

  int column_count() const;
  bool column_is_null(int column) const;
  // True when the column's value is stored as INTEGER.
  bool column_is_integer(int column) const;
  // The column's value when it is stored as TEXT holding valid UTF-8; none for
  // NULL, numbers, blobs and malformed text (no conversion between types).
  std::optional<std::string> column_text(int column) const;
  // The bytes of a TEXT value where SQLite holds them, not checked to be UTF-8:
  // valid until the statement steps, resets or is destroyed. None for NULL,
  // numbers and blobs.
  std::optional<std::string_view> column_text_bytes(int column) const;
  int64_t column_int(int column) const;
  double column_double(int column) const;

  // Makes the statement ready to run again; bindings are kept.
  Status reset();

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status bind_result(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs "BEGIN DEFERRED" or "BEGIN IMMEDIATE". Pair with commit / rollback_quietly.
Status begin(Connection& connection, TransactionMode mode);
// Runs "COMMIT". On failure the transaction may still be open: roll it back.
Status commit(Connection& connection);
// Runs "ROLLBACK" when a transaction is open; its own failure is ignored.
void rollback_quietly(Connection& connection);

// Frames in the write-ahead log after a checkpoint, and how many of them are
// in the database; both 0 outside WAL mode.
struct CheckpointFrames {
  int in_log = 0;
  int copied = 0;
};

// Runs a PASSIVE checkpoint of a database in WAL mode: copies what it can of
// the write-ahead log into the database without waiting for readers or the
// writer. A no-op for a database in another journal mode.
Result<CheckpointFrames> checkpoint_passive(Connection& connection);

// Writes the database file's changes through to the disk, as a checkpoint
// does once it has copied the whole log, but without holding any lock: what
// earlier passive checkpoints copied is then no longer left for that sync.
// A no-op for a database without a file (in memory).
Status sync_database_file(Connection& connection);

// Writes the write-ahead log's changes through to the disk, as a checkpoint
// does before it copies them, without copying anything into the database:
// every commit written to the log before the call is then durable. False
// when this connection has no log open (it opens one at its first read or
// checkpoint).
Result<bool> sync_log_file(Connection& connection);

// After each commit of `connection` in WAL mode, stores the frames its log
// then holds in `frames`, which must outlive the connection. It takes the
// place of the automatic checkpoint, which must be off.
void track_log_frames(Connection& connection, std::atomic<int>& frames);

// The first column of the first row of constant SQL `sql` as text ("wal"
// for "PRAGMA journal_mode"), or none when it returns no row or no text.
Result<std::optional<std::string>> query_text(Connection& connection, std::string_view sql);

// Opens another program's database read-only, changing nothing on disk. When
// it cannot be read that way (a database in WAL mode in a folder we cannot
// write, whose shared-memory file SQLite cannot create), opens it again as an
// immutable snapshot (`file:...?immutable=1`): what the file holds at that
// moment, without the other program's uncheckpointed changes. When neither
// can read it (not a database, a damaged file, a busy one), returns the plain
// read-only connection, whose reads then report why. Errors: the read-only
// open's (a missing file is never created).
Result<Connection> open_read_only(const std::string& path);

// Prepares `sql`, binds `args` and runs it to completion.
template <class... Args>
Status execute_bound(Connection& connection, std::string_view sql, const Args&... args) {
  ASSIGN_OR_RETURN(Statement statement, connection.prepare(sql));
  RETURN_IF_ERROR(statement.bind_all(args...));
  return statement.run();
}

}  // namespace velmora::sqlite
