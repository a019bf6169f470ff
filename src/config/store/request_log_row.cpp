#include "config/store/request_log_row.h"

#include "common/json_writer.h"

namespace velmora::config {
namespace {

// Room for a row's keys, numbers and punctuation (about 700 bytes for a log
// with one attempt), so that the text is allocated once.
constexpr std::size_t kRowTextBase = 1024;
constexpr std::size_t kAttemptTextBase = 96;

std::size_t row_text_estimate(const RequestLog& log) {
  std::size_t bytes = kRowTextBase + log.performance_model_id.size() + log.performance_fingerprint.size() +
                      log.id.size() + log.created_at.size() + log.agent.size() + log.endpoint.size() +
                      log.requested_model.size() + log.route_id.size() + log.route_strategy.size() +
                      log.route_preference.size() + log.provider_name.size() + log.model_name.size() +
                      log.model_id.size() + log.source.size() + log.reason.size() + log.status.size() +
                      log.error.size();
  for (const Attempt& a : log.attempts) bytes += kAttemptTextBase + a.provider.size() + a.model.size();
  return bytes;
}

}  // namespace

RequestLogRow encode_request_log_row(const RequestLog& log) {
  RequestLogRow row{log.id, log.created_at, {}};
  // serialize_request_log's text, written into a string sized for it.
  row.data.reserve(row_text_estimate(log));
  json::Writer w(row.data);
  write_json(w, log);
  return row;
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
