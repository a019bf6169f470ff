#pragma once
// The request log in table request_logs: one row per gateway request, written
// once when its reply ends, read by the logs page, the debug tools and the
// cost preference's request history.
//
// Every function opens its own connection (open_connection, or for the texts
// of a range open_reading_connection) and closes it before returning; the
// readers never touch the configuration lock. They block on the database, so
// callers run them on the blocking pool. Bounds compare the stored created_at
// texts directly: in the "+00:00" form of format_timestamp, text order is time
// order.
//
// Errors carry the message of the failed step (opening the database,
// preparing or stepping the statement, reading a column, parse_request_log).

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/timestamp.h"
#include "config/records/request_log.h"
#include "config/records/stored_request_log.h"
#include "config/store/store.h"

namespace velmora::config {

// How far back list_recent_request_logs looks.
inline constexpr std::chrono::seconds kRecentWindow{86400};

// Stores `log` as one INSERT OR REPLACE (config/request_log_row.h): a row with
// the same id is replaced whole. The gateway writes through the telemetry
// writer, which uses the same statement and row.
Status save_request_log(const config::ConfigStore& store, const config::RequestLog& log);

// The log with this id; none when no row has it. A row whose data is not text
// or does not parse is an error.
Result<std::optional<config::RequestLog>> load_request_log(const config::ConfigStore& store, std::string_view id);

// Every log with created_at >= `since` (a created_at text; inclusive), newest
// first, equal times by id descending. One row that cannot be read fails the
// whole list.
Result<std::vector<config::RequestLog>> list_request_logs_since(const config::ConfigStore& store,
                                                                std::string_view since);

// The rows of list_request_logs_since, in its order, as their stored texts:
// `row` gets each (valid until it returns) with its shape
// (inspect_stored_request_log). The first error, of the query, of reading a
// row (not UTF-8 text) or of `row`, ends the read and is returned.
Status visit_request_log_texts_since(const config::ConfigStore& store, std::string_view since,
                                     const std::function<Status(std::string_view data, StoredLogShape shape)>& row);

// The logs created in the 24 hours before `now` (inclusive bound), newest
// first, at most 500; equal times in no defined order. One row that cannot be
// read fails the whole list.
Result<std::vector<config::RequestLog>> list_recent_request_logs(const config::ConfigStore& store,
                                                                 Timestamp now = timestamp_now());

}  // namespace velmora::config
