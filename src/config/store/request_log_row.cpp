#include "config/store/request_log_row.h"

#include <utility>

#include "config/records/request_log_text.h"

namespace velmora::config {

RequestLogRow encode_request_log_row(const RequestLog& log) {
  RequestLogRow row{log.id, log.created_at, {}};
  write_request_log_text(row.data, log);
  return row;
}

RequestLogRow encode_request_log_row(RequestLog&& log, std::string storage) {
  RequestLogRow row;
  row.data = std::move(storage);
  row.data.clear();
  write_request_log_text(row.data, log);
  row.id = std::move(log.id);
  row.created_at = std::move(log.created_at);
  return row;
}

std::string RowTextPool::take() {
  std::lock_guard lock(mu_);
  if (texts_.empty()) return {};
  std::string text = std::move(texts_.back());
  texts_.pop_back();
  return text;
}

void RowTextPool::give(std::string&& text) {
  if (text.capacity() > kKeptCapacity) return;
  text.clear();
  std::lock_guard lock(mu_);
  if (texts_.size() >= kKeptTexts) return;
  if (texts_.capacity() == 0) texts_.reserve(kKeptTexts);
  texts_.push_back(std::move(text));
}

Status insert_request_log_row(sqlite::Statement& insert, const RequestLogRow& row) {
  // Bound without copies: the row outlives the step, and the bindings end here.
  Status ran = [&]() -> Status {
    RETURN_IF_ERROR(insert.bind_unowned(1, row.id));
    RETURN_IF_ERROR(insert.bind_unowned(2, row.created_at));
    RETURN_IF_ERROR(insert.bind_unowned(3, row.data));
    return insert.run();
  }();
  // A failed step leaves its error on the statement; reset quietly so the
  // statement can serve the next row, and report the step's error.
  Status reset = insert.reset();
  for (int index = 1; index <= 3; ++index) (void)insert.bind_null(index);
  if (!ran.ok()) return ran;
  return reset;
}

}  // namespace velmora::config
