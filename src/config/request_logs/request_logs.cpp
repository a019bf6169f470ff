#include "config/request_logs/request_logs.h"

#include "config/store/request_log_row.h"

namespace velmora::config {

namespace {

constexpr std::string_view kSelectById = "SELECT data FROM request_logs WHERE id = ?1";
constexpr std::string_view kSelectSince =
    "SELECT data FROM request_logs WHERE created_at >= ?1 ORDER BY created_at DESC, id DESC";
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

Status visit_request_log_texts_since(const config::ConfigStore& store, std::string_view since,
                                     const std::function<Status(std::string_view data)>& row) {
  ASSIGN_OR_RETURN(sqlite::Connection connection, config::open_connection(store));
  ASSIGN_OR_RETURN(sqlite::Statement statement, select_from(connection, kSelectSince, since));
  for (;;) {
    ASSIGN_OR_RETURN(bool more, statement.step());
    if (!more) return ok_status();
    std::optional<std::string> data = statement.column_text(0);
    if (!data) return make_error(std::string(kNotText));
    RETURN_IF_ERROR(row(*data));
  }
}

Result<std::vector<config::RequestLog>> list_recent_request_logs(const config::ConfigStore& store, Timestamp now) {
  return list_from(store, kSelectRecent, format_timestamp(now - kRecentWindow));
}

}  // namespace velmora::config
