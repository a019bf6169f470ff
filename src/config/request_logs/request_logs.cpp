#include "config/request_logs/request_logs.h"

#include "common/utf8.h"
#include "config/store/request_log_row.h"

namespace velmora::config {

namespace {

constexpr std::string_view kSelectById = "SELECT data FROM request_logs WHERE id = ?1";
constexpr std::string_view kSelectSince =
    "SELECT data FROM request_logs WHERE created_at >= ?1 ORDER BY created_at DESC, id DESC";
constexpr std::string_view kSelectSinceByTime =
    "SELECT created_at, data FROM request_logs WHERE created_at >= ?1 ORDER BY created_at DESC";
constexpr std::string_view kSelectAt = "SELECT data FROM request_logs WHERE created_at = ?1 ORDER BY id DESC";
constexpr std::string_view kLargestCreatedAtType = "SELECT typeof(max(created_at)) FROM request_logs";
constexpr std::string_view kSelectRecent =
    "SELECT data FROM request_logs WHERE created_at >= ?1 ORDER BY created_at DESC LIMIT 500";

constexpr std::string_view kNotText = "the stored request log is not UTF-8 text";

// The log of the row the statement stands on.
Result<config::RequestLog> request_log_from_row(const sqlite::Statement& statement) {
  std::optional<std::string> data = statement.column_text(0);
  if (!data) return make_error(std::string(kNotText));
  return config::parse_request_log(*data);
}

Result<std::vector<config::RequestLog>> read_all(sqlite::Statement& statement) {
  std::vector<config::RequestLog> logs;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) return logs;
    ASSIGN_OR_RETURN(config::RequestLog log, request_log_from_row(statement));
    logs.push_back(std::move(log));
  }
}

Result<sqlite::Statement> select_from(sqlite::Connection& connection, std::string_view sql, std::string_view bound) {
  ASSIGN_OR_RETURN(sqlite::Statement statement, connection.prepare(sql));
  RETURN_IF_ERROR(statement.bind_all(bound));
  return statement;
}

Result<std::vector<config::RequestLog>> list_from(const config::ConfigStore& store, std::string_view sql,
                                                  std::string_view bound) {
  ASSIGN_OR_RETURN(sqlite::Connection connection, config::open_connection(store));
  ASSIGN_OR_RETURN(sqlite::Statement statement, select_from(connection, sql, bound));
  return read_all(statement);
}

using RowVisitor = std::function<Status(std::string_view data, StoredLogShape shape)>;

// Hands one row's text to `row`, with its shape. A text in the writer's form
// is UTF-8 throughout, so only another form needs the check.
Status visit_text(std::optional<std::string_view> data, const RowVisitor& row) {
  if (!data) return make_error(std::string(kNotText));
  const StoredLogShape shape = inspect_stored_request_log(*data);
  if (!shape.canonical && !is_valid_utf8(*data)) return make_error(std::string(kNotText));
  return row(*data, shape);
}

// True when every created_at is text, as the writers store it. TEXT affinity
// turns numbers into text, and a blob (only a hand-made row could hold one)
// sorts above every text, so the largest value tells.
Result<bool> created_at_all_text(sqlite::Connection& connection) {
  ASSIGN_OR_RETURN(std::optional<std::string> type, sqlite::query_text(connection, kLargestCreatedAtType));
  return type != std::optional<std::string>("blob");
}

Status visit_sorted(sqlite::Connection& connection, std::string_view since, const RowVisitor& row) {
  ASSIGN_OR_RETURN(sqlite::Statement statement, select_from(connection, kSelectSince, since));
  for (;;) {
    ASSIGN_OR_RETURN(bool more, statement.step());
    if (!more) return ok_status();
    RETURN_IF_ERROR(visit_text(statement.column_text_bytes(0), row));
  }
}

// A row read ahead: it goes to the visitor once the next row shows that it
// does not share its created_at. The buffers keep their capacity from row to row.
struct HeldRow {
  bool held = false;
  bool text = false;
  std::string created_at;
  std::string data;

  void hold(std::string_view at, std::optional<std::string_view> row_data) {
    held = true;
    created_at.assign(at);
    text = row_data.has_value();
    data.assign(row_data.value_or(std::string_view()));
  }
  Status release(const RowVisitor& row) {
    held = false;
    return visit_text(text ? std::optional<std::string_view>(data) : std::nullopt, row);
  }
};

// kSelectSince's order without its sort: the index gives created_at order and
// the rows sharing a created_at, rare with stamps of microseconds, are read
// again in id order.
Status visit_in_index_order(sqlite::Connection& connection, std::string_view since, const RowVisitor& row) {
  ASSIGN_OR_RETURN(sqlite::Statement rows, select_from(connection, kSelectSinceByTime, since));
  ASSIGN_OR_RETURN(sqlite::Statement tied, connection.prepare(kSelectAt));
  HeldRow held;
  std::optional<std::string> tied_at;  // the created_at whose rows went out in id order
  for (;;) {
    Result<bool> more = rows.step();
    if (!more.ok() || !*more) {
      if (held.held) RETURN_IF_ERROR(held.release(row));
      if (!more.ok()) return std::move(more).error();
      return ok_status();
    }
    // Text here, as created_at_all_text found.
    const std::string_view at = rows.column_text_bytes(0).value_or(std::string_view());
    if (tied_at && at == *tied_at) continue;
    tied_at.reset();
    if (held.held && at == held.created_at) {
      held.held = false;
      RETURN_IF_ERROR(tied.bind(1, held.created_at));
      for (;;) {
        ASSIGN_OR_RETURN(bool next, tied.step());
        if (!next) break;
        RETURN_IF_ERROR(visit_text(tied.column_text_bytes(0), row));
      }
      RETURN_IF_ERROR(tied.reset());
      tied_at = std::move(held.created_at);
      held.created_at = std::string();
      continue;
    }
    if (held.held) RETURN_IF_ERROR(held.release(row));
    held.hold(at, rows.column_text_bytes(1));
  }
}
}  // namespace

Status save_request_log(const config::ConfigStore& store, const config::RequestLog& log) {
  ASSIGN_OR_RETURN(sqlite::Connection connection, config::open_connection(store));
  ASSIGN_OR_RETURN(sqlite::Statement insert, connection.prepare(config::kInsertRequestLogRow));
  return config::insert_request_log_row(insert, config::encode_request_log_row(log));
}

Result<std::optional<config::RequestLog>> load_request_log(const config::ConfigStore& store, std::string_view id) {
  ASSIGN_OR_RETURN(sqlite::Connection connection, config::open_connection(store));
  ASSIGN_OR_RETURN(sqlite::Statement select, connection.prepare(kSelectById));
  RETURN_IF_ERROR(select.bind_all(id));
  ASSIGN_OR_RETURN(bool row, select.step());
  if (!row) return std::optional<config::RequestLog>();
  ASSIGN_OR_RETURN(config::RequestLog log, request_log_from_row(select));
  return std::optional<config::RequestLog>(std::move(log));
}

Result<std::vector<config::RequestLog>> list_request_logs_since(const config::ConfigStore& store,
                                                                std::string_view since) {
  return list_from(store, kSelectSince, since);
}

Status visit_request_log_texts_since(const config::ConfigStore& store, std::string_view since, const RowVisitor& row) {
  ASSIGN_OR_RETURN(sqlite::Connection connection, config::open_reading_connection(store));
  // One snapshot for every statement of the read.
  RETURN_IF_ERROR(sqlite::begin(connection, sqlite::TransactionMode::deferred));
  Status read = [&]() -> Status {
    ASSIGN_OR_RETURN(bool all_text, created_at_all_text(connection));
    if (!all_text) return visit_sorted(connection, since, row);
    return visit_in_index_order(connection, since, row);
  }();
  sqlite::rollback_quietly(connection);
  return read;
}

Result<std::vector<config::RequestLog>> list_recent_request_logs(const config::ConfigStore& store, Timestamp now) {
  return list_from(store, kSelectRecent, format_timestamp(now - kRecentWindow));
}

}  // namespace velmora::config
