#pragma once
// Internal to vorrik_adapter: opening the database, reading typed columns and
// the JSON texts kept in its rows.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/url.h"
#include "sqlite/sqlite.h"

namespace velmora::agents::detail {

// Opens an existing file (never creating it), read-only or read-write, with
// the 5 s busy timeout.
Result<sqlite::Connection> open_vorrik(const std::filesystem::path& db, bool read_only);

// Column `column` (named `name` for the message) as stored TEXT; anything else
// is the type error a strict column read reports.
Result<std::string> text_column(const sqlite::Statement& row, int column, std::string_view name);
// NULL gives none; otherwise as text_column.
Result<std::optional<std::string>> optional_text_column(const sqlite::Statement& row, int column,
                                                        std::string_view name);
// INTEGER as a signed 64-bit value; anything else is a type error.
Result<std::int64_t> int_column(const sqlite::Statement& row, int column, std::string_view name);
// NULL gives none; otherwise as int_column.
Result<std::optional<std::int64_t>> optional_int_column(const sqlite::Statement& row, int column,
                                                        std::string_view name);

// Strict JSON text to a value; errors are the JSON reader's.
Result<nlohmann::json> parse_json(std::string_view text);

// `api_base` as an absolute URL: none when it is not a text or does not parse.
std::optional<Url> url_of(const nlohmann::json& api_base);

// The URL's host is exactly 127.0.0.1 and it carries an explicit port: that
// port. None for anything else, including text that is not a URL.
std::optional<std::uint16_t> loopback_ipv4_port(const nlohmann::json& api_base);

// Runs `sql` bound to `args`; true with the statement positioned on the first
// row, false when there is none.
template <class... Args>
Result<bool> first_row(sqlite::Statement& statement, const Args&... args) {
  RETURN_IF_ERROR(statement.bind_all(args...));
  return statement.step();
}

// "BEGIN IMMEDIATE", then `body`, then "COMMIT"; any failure rolls back. The
// write lock is taken up front, where the busy timeout applies: a deferred
// transaction that reads first fails at once when it must become a writer
// while Vorrik holds a write transaction.
template <class Body>
Status in_write_transaction(sqlite::Connection& connection, Body&& body) {
  RETURN_IF_ERROR(sqlite::begin(connection, sqlite::TransactionMode::immediate));
  Status status = body();
  if (status.ok()) status = sqlite::commit(connection);
  if (!status.ok()) sqlite::rollback_quietly(connection);
  return status;
}

}  // namespace velmora::agents::detail
