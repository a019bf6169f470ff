#pragma once
// The stored form of one request-log row in table request_logs (id, created_at,
// data) and the one statement that writes it. Both writers of the table use
// these: save_request_log (traffic) and the telemetry writer's batches, which
// also keep the texts of stored rows for the next ones (RowTextPool).

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/records/request_log.h"
#include "sqlite/sqlite.h"

namespace velmora::config {

// A row with the same id is replaced whole.
inline constexpr std::string_view kInsertRequestLogRow =
    "INSERT OR REPLACE INTO request_logs (id, created_at, data) VALUES (?1, ?2, ?3)";

struct RequestLogRow {
  std::string id;          // the log's id
  std::string created_at;  // the log's created_at, unchanged
  std::string data;        // serialize_request_log of the log

  std::size_t bytes() const { return id.size() + created_at.size() + data.size(); }
};

// The row of `log`: its data is serialize_request_log's text, byte for byte.
// Cannot fail (texts that are not valid UTF-8 are written with U+FFFD, as the
// JSON writer writes them). The second form moves the id and created_at out of
// `log` instead of copying them.
RequestLogRow encode_request_log_row(const RequestLog& log);
// `storage`'s room is reused for the text (its bytes are not kept).
RequestLogRow encode_request_log_row(RequestLog&& log, std::string storage = {});

// The texts of rows already stored, kept for the next rows to be written into:
// a fresh text of a kilobyte or two is one of the dearer allocations of a
// request on a heap fragmented by its other work. Holds at most kKeptTexts,
// none of more than kKeptCapacity bytes. Thread-safe.
class RowTextPool {
 public:
  static constexpr std::size_t kKeptTexts = 64;
  static constexpr std::size_t kKeptCapacity = 16 * 1024;

  // A kept text (its room, no bytes), or an empty string when none is kept.
  std::string take();
  // Keeps `text`'s room for a later take(), unless the pool is full or the
  // text is larger than kKeptCapacity.
  void give(std::string&& text);

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;  // guarded by mu_
};

// Binds `row` to `insert`, a statement prepared from kInsertRequestLogRow, runs
// it and resets it for the next row. Errors: SQLite's message.
Status insert_request_log_row(sqlite::Statement& insert, const RequestLogRow& row);

}  // namespace velmora::config
