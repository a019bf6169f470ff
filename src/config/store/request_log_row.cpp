#include "config/store/request_log_row.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "common/json_writer.h"
#include "common/plain_bytes.h"

namespace velmora::config {
namespace {

// Room for the keys, punctuation and widest numbers of a log without
// attempts, and of each attempt, beside the bytes of their strings.
constexpr std::size_t kRowTextBase = 1024;
constexpr std::size_t kAttemptTextBase = 128;
// The widest number written: 20 digits of a u64, or a float's shortest form.
constexpr std::size_t kNumberRoom = json::kMaxF64Chars > 20 ? json::kMaxF64Chars : 20;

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

// Writes at a cursor into `out`, sized beforehand for a row whose strings need
// no escape: the keys are copied as literals and the numbers formatted in
// place, with no call per piece. Every write makes sure of its room first, so
// an estimate that falls short only costs a growth.
class RowText {
 public:
  RowText(std::string& out, std::size_t room) : out_(out) {
    out_.resize(room);
    at_ = out_.data();
    end_ = at_ + out_.size();
  }

  // The text written; `out` holds exactly it afterwards.
  void finish() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }

  // A literal: a key with its quotes, colon and the comma before it.
  template <std::size_t N>
  void put(const char (&text)[N]) {
    room(N - 1);
    std::memcpy(at_, text, N - 1);
    at_ += N - 1;
  }

  void string(std::string_view s) {
    if (find_json_special_byte(s) != s.size()) return escaped(s);
    room(s.size() + 2);
    *at_++ = '"';
    std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
    *at_++ = '"';
  }

  void u64(std::uint64_t v) {
    room(kNumberRoom);
    at_ = std::to_chars(at_, at_ + kNumberRoom, v).ptr;
  }

  void optional_u64(const std::optional<std::uint64_t>& v) {
    if (v) return u64(*v);
    put("null");
  }

  void boolean(bool v) {
    if (v) return put("true");
    put("false");
  }

  // none and non-finite values as null, so the text reads back as none.
  void optional_finite(const std::optional<double>& v) {
    if (!v || !std::isfinite(*v)) return put("null");
    room(kNumberRoom);
    at_ = json::format_f64_into(at_, *v);
  }

 private:
  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) grow(n);
  }

  void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(at_ - out_.data());
    out_.resize(std::max(out_.size() * 2, used + n));
    at_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  // A string with bytes to escape or check (a fingerprint's quotes) is
  // written by the shared quoting in the room that follows the cursor, which
  // it takes from the room of the rest; only a string that outgrows it grows
  // the text.
  void escaped(std::string_view s) {
    const std::size_t used = static_cast<std::size_t>(at_ - out_.data());
    const std::size_t room = out_.size();
    out_.resize(used);
    json::append_quoted(out_, s);
    const std::size_t written = out_.size();
    out_.resize(std::max(room, written));
    at_ = out_.data() + written;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

// write_json's text of the log (every member in its field table's order, the
// same bytes): the stored form that readers and stored rows rely on. Written
// out member by member for speed; a member added to the table must be added
// here too (the row tests compare the two on random logs).
void write_row_text(std::string& out, const RequestLog& log) {
  RowText t(out, row_text_estimate(log));
  t.put("{\"performance_model_id\":");
  t.string(log.performance_model_id);
  t.put(",\"performance_fingerprint\":");
  t.string(log.performance_fingerprint);
  t.put(",\"performance_context_tokens\":");
  t.u64(log.performance_context_tokens);
  t.put(",\"performance_requires_vision\":");
  t.boolean(log.performance_requires_vision);
  t.put(",\"first_content_ms\":");
  t.optional_u64(log.first_content_ms);
  t.put(",\"upstream_duration_ms\":");
  t.u64(log.upstream_duration_ms);
  t.put(",\"attempts\":[");
  bool first = true;
  for (const Attempt& a : log.attempts) {
    if (first) {
      t.put("{\"provider\":");
    } else {
      t.put(",{\"provider\":");
    }
    first = false;
    t.string(a.provider);
    t.put(",\"model\":");
    t.string(a.model);
    t.put(",\"status\":");
    t.u64(a.status);
    t.put(",\"duration_ms\":");
    t.u64(a.duration_ms);
    t.put("}");
  }
  t.put("],\"id\":");
  t.string(log.id);
  t.put(",\"created_at\":");
  t.string(log.created_at);
  t.put(",\"agent\":");
  t.string(log.agent);
  t.put(",\"endpoint\":");
  t.string(log.endpoint);
  t.put(",\"requested_model\":");
  t.string(log.requested_model);
  t.put(",\"route_id\":");
  t.string(log.route_id);
  t.put(",\"route_strategy\":");
  t.string(log.route_strategy);
  t.put(",\"route_preference\":");
  t.string(log.route_preference);
  t.put(",\"provider_name\":");
  t.string(log.provider_name);
  t.put(",\"model_name\":");
  t.string(log.model_name);
  t.put(",\"model_id\":");
  t.string(log.model_id);
  t.put(",\"source\":");
  t.string(log.source);
  t.put(",\"reason\":");
  t.string(log.reason);
  t.put(",\"streaming\":");
  t.boolean(log.streaming);
  t.put(",\"status\":");
  t.string(log.status);
  t.put(",\"status_code\":");
  t.u64(log.status_code);
  t.put(",\"duration_ms\":");
  t.u64(log.duration_ms);
  t.put(",\"first_byte_ms\":");
  t.optional_u64(log.first_byte_ms);
  t.put(",\"input_tokens\":");
  t.optional_u64(log.input_tokens);
  t.put(",\"output_tokens\":");
  t.optional_u64(log.output_tokens);
  t.put(",\"cache_read_tokens\":");
  t.u64(log.cache_read_tokens);
  t.put(",\"cache_write_tokens\":");
  t.u64(log.cache_write_tokens);
  t.put(",\"estimated_cost\":");
  t.optional_finite(log.estimated_cost);
  t.put(",\"error\":");
  t.string(log.error);
  t.put("}");
  t.finish();
}

}  // namespace

RequestLogRow encode_request_log_row(const RequestLog& log) {
  RequestLogRow row{log.id, log.created_at, {}};
  write_row_text(row.data, log);
  return row;
}

RequestLogRow encode_request_log_row(RequestLog&& log, std::string storage) {
  RequestLogRow row;
  row.data = std::move(storage);
  row.data.clear();
  write_row_text(row.data, log);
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
