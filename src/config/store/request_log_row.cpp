#include "config/store/request_log_row.h"

namespace velmora::config {

RequestLogRow encode_request_log_row(const RequestLog& log) {
  return RequestLogRow{log.id, log.created_at, serialize_request_log(log)};
}

Status insert_request_log_row(sqlite::Statement& insert, const RequestLogRow& row) {
  Status ran = [&]() -> Status {
    RETURN_IF_ERROR(insert.bind_all(row.id, row.created_at, row.data));
    return insert.run();
  }();
  // A failed step leaves its error on the statement; reset quietly so the
  // statement can serve the next row, and report the step's error.
  Status reset = insert.reset();
  if (!ran.ok()) return ran;
  return reset;
}

}  // namespace velmora::config
