/*
 * Opens the SQLite database and turns its columns, JSON texts and endpoint addresses into checked
 * C++ values. A column reader returns either a value of the asked type or an error naming the
 * column; the optional readers test for NULL first and then hand over to the strict ones. The
 * address helpers work the other way: input they cannot use becomes an empty optional, not an
 * error.
 */
#include "agents/vorrik/vorrik_db.h"

#include "common/json/record.h"

namespace velmora::agents::detail {

namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};

Error type_error(int column, std::string_view name, std::string_view expected) {
  return make_error("Invalid column type at index " + std::to_string(column) + ", name: " + std::string(name) +
                    " (expected " + std::string(expected) + ")");
}

}  // namespace

Result<sqlite::Connection> open_vorrik(const std::filesystem::path& db, bool read_only) {
  // Neither mode adds a create flag, so a missing file fails to open. kNoMutex turns off SQLite's
  // own per-connection locking, so one connection must not be used by two threads at once.
  const int flags = (read_only ? sqlite::kReadOnly : sqlite::kReadWrite) | sqlite::kNoMutex;
  ASSIGN_OR_RETURN(sqlite::Connection connection, sqlite::Connection::open(db.string(), flags));
  RETURN_IF_ERROR(connection.set_busy_timeout(kBusyTimeout));
  return connection;
}

Result<std::string> text_column(const sqlite::Statement& row, int column, std::string_view name) {
  std::optional<std::string> text = row.column_text(column);
  if (!text) return type_error(column, name, "text");
  return std::move(*text);
}

Result<std::optional<std::string>> optional_text_column(const sqlite::Statement& row, int column,
                                                        std::string_view name) {
  if (row.column_is_null(column)) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string text, text_column(row, column, name));
  return std::optional<std::string>(std::move(text));
}

Result<std::int64_t> int_column(const sqlite::Statement& row, int column, std::string_view name) {
  if (!row.column_is_integer(column)) return type_error(column, name, "integer");
  return row.column_int(column);
}

Result<std::optional<std::int64_t>> optional_int_column(const sqlite::Statement& row, int column,
                                                        std::string_view name) {
  if (row.column_is_null(column)) return std::optional<std::int64_t>();
  ASSIGN_OR_RETURN(std::int64_t value, int_column(row, column, name));
  return std::optional<std::int64_t>(value);
}

Result<nlohmann::json> parse_json(std::string_view text) {
  return json::parse_text<nlohmann::json>(text);
}

std::optional<Url> url_of(const nlohmann::json& api_base) {
  if (!api_base.is_string()) return std::nullopt;
  Result<Url> url = parse_url(api_base.get_ref<const std::string&>());
  if (!url.ok()) return std::nullopt;
  return std::move(url).value();
}

std::optional<std::uint16_t> loopback_ipv4_port(const nlohmann::json& api_base) {
  std::optional<Url> url = url_of(api_base);
  if (!url || url->host != "127.0.0.1") return std::nullopt;
  return url->port;
}

}  // namespace velmora::agents::detail
