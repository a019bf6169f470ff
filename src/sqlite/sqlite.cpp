#include "sqlite/sqlite.h"

#include <sqlite3.h>

#include <algorithm>

#include "common/utf8.h"
#include "sqlite/library.h"

namespace velmora::sqlite {

namespace {

ErrorKind kind_of(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::timeout;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_READONLY:
      return ErrorKind::io;
    default:
      return ErrorKind::generic;
  }
}

// The connection's message for the last failure, which SQLite keeps per connection.
Error error_of(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(msg != nullptr ? msg : sqlite3_errstr(rc), kind_of(rc));
}

}  // namespace

// SQLite keeps process-wide memory statistics by default, which takes one
// mutex shared by every connection around each of its allocations and frees
// (many per statement, this build having no lookaside). Nothing here reads
// them. The setting only holds when made before the library initialises,
// which the first open does; made later (another user of the library in the
// process got there first) it is refused and changes nothing.
void configure_library() {
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

Result<Connection> Connection::open(const std::string& path, int flags, const char* vfs) {
  configure_library();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    Error error = error_of(db, rc);
    sqlite3_close(db);  // a failed open may still hand out a handle
    return error;
  }
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(other.db_) {
  other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close(db_);
}

Status Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return ok_status();
}

Status Connection::execute(std::string_view sql) {
  // sqlite3_exec needs a terminated string.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return ok_status();
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return error_of(db_, rc);
  }
  if (stmt == nullptr) return Error("empty SQL statement", ErrorKind::invalid_argument);
  return Statement(db_, stmt);
}

bool Connection::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.db_ = nullptr;
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.db_ = nullptr;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Status Statement::bind_result(int rc) const {
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return ok_status();
}

Status Statement::bind(int index, std::string_view text) {
  return bind_result(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_unowned(int index, std::string_view text) {
  return bind_result(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Status Statement::bind(int index, int64_t value) {
  return bind_result(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind(int index, double value) {
  return bind_result(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_null(int index) {
  return bind_result(sqlite3_bind_null(stmt_, index));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error_of(db_, rc);
}

Status Statement::run() {
  for (;;) {
    ASSIGN_OR_RETURN(bool row, step());
    if (!row) return ok_status();
  }
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

bool Statement::column_is_integer(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER;
}

std::optional<std::string> Statement::column_text(int column) const {
  std::optional<std::string_view> text = column_text_bytes(column);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::string(*text);
}

std::optional<std::string_view> Statement::column_text_bytes(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int64_t Statement::column_int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const {
  return sqlite3_column_double(stmt_, column);
}

Status Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return ok_status();
}

Status begin(Connection& connection, TransactionMode mode) {
  return connection.execute(mode == TransactionMode::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Status commit(Connection& connection) {
  return connection.execute("COMMIT");
}

void rollback_quietly(Connection& connection) {
  if (connection.in_transaction()) (void)connection.execute("ROLLBACK");
}

Result<CheckpointFrames> checkpoint_passive(Connection& connection) {
  int in_log = 0;
  int copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(connection.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &in_log, &copied);
  if (rc != SQLITE_OK) return error_of(connection.handle(), rc);
  // -1 for both outside WAL mode.
  return CheckpointFrames{std::max(in_log, 0), std::max(copied, 0)};
}

namespace {

// Syncs the file `op` (SQLITE_FCNTL_FILE_POINTER or _JOURNAL_POINTER) names;
// false when it is not open.
Result<bool> sync_file(Connection& connection, int op) {
  sqlite3_file* file = nullptr;
  int rc = sqlite3_file_control(connection.handle(), "main", op, &file);
  if (rc != SQLITE_OK) return error_of(connection.handle(), rc);
  if (file == nullptr || file->pMethods == nullptr) return false;
  rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) return Error(sqlite3_errstr(rc), kind_of(rc));
  return true;
}

int store_log_frames(void* frames, sqlite3*, const char*, int in_log) {
  static_cast<std::atomic<int>*>(frames)->store(in_log, std::memory_order_relaxed);
  return SQLITE_OK;
}

}  // namespace

Status sync_database_file(Connection& connection) {
  ASSIGN_OR_RETURN(bool synced, sync_file(connection, SQLITE_FCNTL_FILE_POINTER));
  (void)synced;  // a database in memory has nothing to sync
  return ok_status();
}

Result<bool> sync_log_file(Connection& connection) {
  return sync_file(connection, SQLITE_FCNTL_JOURNAL_POINTER);
}

void track_log_frames(Connection& connection, std::atomic<int>& frames) {
  sqlite3_wal_hook(connection.handle(), store_log_frames, &frames);
}

Result<std::optional<std::string>> query_text(Connection& connection, std::string_view sql) {
  ASSIGN_OR_RETURN(Statement statement, connection.prepare(sql));
  ASSIGN_OR_RETURN(bool row, statement.step());
  if (!row) return std::optional<std::string>();
  return statement.column_text(0);
}

namespace {

// `path` as the path of a file: URI: '%', '?' and '#' would end or change it.
std::string file_uri(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
      uri += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      uri += c;
    }
  }
  return uri;
}

// Opening is lazy: reading the schema is what finds a database unreadable.
Status probe(Connection& connection) {
  ASSIGN_OR_RETURN(Statement statement, connection.prepare("SELECT count(*) FROM sqlite_master"));
  return statement.run();
}

}  // namespace

Result<Connection> open_read_only(const std::string& path) {
  Result<Connection> plain = Connection::open(path, kReadOnly | kNoMutex);
  if (!plain.ok()) return plain;
  Status readable = probe(*plain);
  // A busy database is another program writing, not a folder we cannot write.
  if (readable.ok() || readable.error().kind == ErrorKind::timeout) return plain;
  Result<Connection> snapshot = Connection::open(file_uri(path) + "?immutable=1", kReadOnly | kUri | kNoMutex);
  if (snapshot.ok() && probe(*snapshot).ok()) return snapshot;
  return plain;  // not readable either way: the caller's reads say why
}

}  // namespace velmora::sqlite
