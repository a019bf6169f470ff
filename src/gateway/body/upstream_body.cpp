#include "gateway/body/upstream_body.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <optional>

#include "common/json/access.h"
#include "gateway/body/body_metering.h"
#include "gateway/usage/usage_tracker.h"

namespace velmora::gateway {
namespace {

using std::chrono::milliseconds;

// The idle limit for the client's waits; none when it would not fit.
std::optional<milliseconds> idle_limit(std::uint64_t idle_seconds) {
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max() / 1000);
  if (idle_seconds > kMaxSeconds) return std::nullopt;
  return milliseconds(static_cast<milliseconds::rep>(idle_seconds) * 1000);
}

// The client's wait timed out because our own idle limit passed (rather than a
// limit of the transfer itself).
bool idle_passed(const Error& error, std::optional<milliseconds> idle, MonoClock::time_point asked) {
  return error.kind == ErrorKind::timeout && idle && MonoClock::now() - asked >= *idle;
}

class IdleTimeoutStream final : public ResponseBody {
 public:
  IdleTimeoutStream(http::Transfer upstream, std::uint64_t idle_seconds)
      : upstream_(std::move(upstream)), idle_(idle_limit(idle_seconds)) {}

  boost::asio::awaitable<Result<std::optional<std::string>>> next() override {
    if (!upstream_) co_return std::optional<std::string>();  // ended, or failed before
    const MonoClock::time_point asked = MonoClock::now();
    Result<std::optional<std::string>> item = co_await upstream_->next_chunk(idle_);
    if (item.ok()) {
      if (!item->has_value()) upstream_.reset();
      co_return item;
    }
    upstream_.reset();  // the one error; the next request sees the end
    Error error = std::move(item).error();
    if (error.kind == ErrorKind::cancelled) co_return error;
    if (idle_passed(error, idle_, asked)) co_return make_error("Upstream idle timeout", ErrorKind::timeout);
    co_return Error::with_context("Upstream read failed", std::move(error));
  }

 private:
  std::optional<http::Transfer> upstream_;  // reset at the end or the error
  std::optional<milliseconds> idle_;
};

class TrackedUpstream final : public ResponseBody {
 public:
  TrackedUpstream(BodyPtr upstream, RecordHandle record) : upstream_(std::move(upstream)), record_(std::move(record)) {}

  boost::asio::awaitable<Result<std::optional<std::string>>> next() override {
    co_return co_await poll_metered_body(*upstream_, *record_);
  }

 private:
  BodyPtr upstream_;
  RecordHandle record_;
};

}  // namespace

BodyPtr idle_timeout_stream(http::Transfer upstream, std::uint64_t idle_seconds) {
  return std::make_unique<IdleTimeoutStream>(std::move(upstream), idle_seconds);
}

BodyPtr tracked_upstream_stream(BodyPtr upstream, RecordHandle record) {
  return std::make_unique<TrackedUpstream>(std::move(upstream), std::move(record));
}

Error invalid_upstream_json_error() {
  return make_error("Upstream returned invalid JSON");
}

boost::asio::awaitable<Result<std::string>> collect_upstream_text(http::Transfer upstream, RecordHandle record,
                                                                  std::uint64_t idle_seconds, BodyUsage usage) {
  const std::optional<milliseconds> idle = idle_limit(idle_seconds);
  // A plain body is read by the tracker from the text collected here rather
  // than from a copy of its own; an event stream is metered chunk by chunk.
  const bool body_mode = record->read([](const RecordState& s) { return !s.usage.event_stream; });
  std::string body;
  // A body cut short leaves the tracker what metering each chunk would have:
  // the part received, read when the record ends.
  auto keep_partial = [&] {
    if (!body_mode || body.empty()) return;
    record->observe_bytes(body);
  };
  for (;;) {
    const MonoClock::time_point asked = MonoClock::now();
    UpstreamItem item = co_await upstream.next_chunk(idle);
    if (!item.ok() && idle_passed(item.error(), idle, asked)) {
      keep_partial();
      co_return make_error("deadline has elapsed", ErrorKind::timeout);
    }
    if (body_mode && item.ok() && item->has_value()) {
      record->note_bytes(**item);
    } else {
      item = track_body_chunk(*record, std::move(item));
    }
    if (!item.ok()) {
      keep_partial();
      co_return std::move(item).error();
    }
    if (!item->has_value()) break;
    std::string& chunk = **item;
    // The tracker's own limit is the same: past it, it reads nothing.
    if (body.size() + chunk.size() > kMaxCollectedBodyBytes) {
      co_return make_error("Upstream response exceeds the 16 MiB conversion limit");
    }
    // A reply usually comes in one chunk: it becomes the body without a copy.
    if (body.empty()) {
      body = std::move(chunk);
    } else {
      body.append(chunk);
    }
  }
  if (!body_mode || usage == BodyUsage::read_here) {
    // Usage first: a reply converted whole is not read again.
    if (body_mode) {
      record->read_collected_body(body);
    } else {
      record->read_buffered_body();
    }
  }
  co_return std::move(body);
}

boost::asio::awaitable<Result<nlohmann::json>> collect_upstream_body(http::Transfer upstream, RecordHandle record,
                                                                     std::uint64_t idle_seconds) {
  Result<std::string> body = co_await collect_upstream_text(std::move(upstream), std::move(record), idle_seconds);
  if (!body.ok()) co_return std::move(body).error();
  Result<nlohmann::json> value = translation::parse_json_document(*body);
  if (!value.ok()) co_return invalid_upstream_json_error();
  co_return std::move(value).value();
}

}  // namespace velmora::gateway
