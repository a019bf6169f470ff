#pragma once
// Helpers for the proxy tests: a scripted upstream body, a reader that drains a
// body the way the server does, and parameterised test names.

#include <cctype>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxy/request_record.h"
#include "proxy/response_body.h"

namespace velmora::proxy::testing {

// What a scripted upstream saw of its consumer.
struct ScriptLog {
  bool destroyed = false;
  int asks_after_end = 0;  // next() calls once the script had ended
};

// Yields the scripted items in order, then the end (or, with `hang_at_end`,
// keeps yielding nothing: counted in asks_after_end, answered with the end).
class ScriptedBody final : public ResponseBody {
 public:
  ScriptedBody(std::vector<Result<std::optional<std::string>>> items, std::shared_ptr<ScriptLog> log)
      : items_(items.begin(), items.end()), log_(std::move(log)) {}
  ~ScriptedBody() override { log_->destroyed = true; }

  boost::asio::awaitable<Result<std::optional<std::string>>> next() override {
    if (items_.empty()) {
      ++log_->asks_after_end;
      co_return std::optional<std::string>();
    }
    Result<std::optional<std::string>> item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<Result<std::optional<std::string>>> items_;
  std::shared_ptr<ScriptLog> log_;
};

inline Result<std::optional<std::string>> chunk(std::string bytes) {
  return std::optional<std::string>(std::move(bytes));
}
inline Result<std::optional<std::string>> read_error(std::string text, ErrorKind kind = ErrorKind::io) {
  return make_error(std::move(text), kind);
}

// Everything a consumer read: the chunks, and the error when one ended it.
struct Drained {
  std::vector<std::string> chunks;
  std::optional<Error> error;
  std::string joined() const {
    std::string out;
    for (const std::string& c : chunks) out += c;
    return out;
  }
};

inline boost::asio::awaitable<Drained> drain(ResponseBody& body) {
  Drained out;
  for (;;) {
    Result<std::optional<std::string>> item = co_await body.next();
    if (!item.ok()) {
      out.error = item.error();
      co_return out;
    }
    if (!item->has_value()) co_return out;
    out.chunks.push_back(std::move(**item));
  }
}

// Parameterised test names from the rows' `label`s.
inline auto label_name = [](const auto& info) {
  std::string name = info.param.label;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
};

inline RecordHandle stream_record(config::ApiFormat upstream) {
  auto record = std::make_shared<RequestRecord>();
  record->usage.request_started = record->usage.attempt_started = MonoClock::now();
  record->usage.event_stream = true;
  record->usage.upstream_format = upstream;
  record->log.status_code = 200;
  return record;
}

}  // namespace velmora::proxy::testing
