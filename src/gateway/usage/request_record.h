#pragma once
// The shared in-memory record of one gateway request: the RequestLog being
// built and the usage tracker that watches the upstream reply bytes. Held by
// reference count by the handler, the attempt loop, the body streams and the
// logged reply body; dropping the last handle frees it and writes nothing.
//
// Its lock is its own: every operation takes it for a short, non-suspending
// section (no operation waits, none takes another lock), so no caller can
// forget it or hold it across a co_await.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "config/records/api_format.h"
#include "config/records/request_log.h"

namespace velmora::routing {
struct RouteDecision;
}  // namespace velmora::routing

namespace velmora::translation {
struct CompactDocument;
struct UpstreamEvent;
}  // namespace velmora::translation

namespace velmora::gateway {

using MonoClock = std::chrono::steady_clock;

// Prices per million tokens of the attempt's model; present only when the input
// and the output price are both known.
struct ModelPrices {
  double input_price = 0;
  double output_price = 0;
  std::optional<double> cache_price;
};

// Watches the raw upstream bytes (in the upstream's own format) and turns them
// into the timing, token, cost and outcome fields of the log. No lock of its
// own: it lives in a record's state (below).
struct UsageTracker {
  MonoClock::time_point request_started{};  // when the record was opened; never changed
  MonoClock::time_point attempt_started{};  // when the current upstream attempt began
  std::optional<ModelPrices> prices;
  std::string line_buffer;  // stream: the unfinished line; body: the body so far
  bool line_overflow = false;
  std::string event_data;  // joined "data:" values of the event being read
  std::set<std::uint64_t> finished_choices;
  std::uint64_t expected_choices = 1;  // at least 1
  bool event_stream = false;
  bool completed = false;
  bool usage_final = false;
  config::ApiFormat upstream_format = config::ApiFormat::chat_completions;
};

// What a record holds: the log and its tracker, which the tracker's functions
// (usage_tracker.h) read and change. Inside a RequestRecord it is reached only
// through the record's operations; a state of one owner (a speed test's, a
// test's) is used as it is.
struct RecordState {
  config::RequestLog log;
  UsageTracker usage;
};

class RequestRecord {
 public:
  // Opened with the log's first fields and the tracker's start, before it is shared.
  explicit RequestRecord(RecordState opened = {}) : state_(std::move(opened)) {}
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;

  // Opens an upstream attempt of the chosen candidate: the tracker starts
  // again, and the log takes the attempt's model and the request's
  // performance context.
  void open_attempt(const routing::RouteDecision& decision, std::uint64_t context_tokens, bool requires_vision);

  // Observes the upstream reply (usage_tracker.h has each one's reading).
  void observe_bytes(std::string_view bytes);  // a chunk read by the tracker
  void note_bytes(std::string_view bytes);     // a chunk whose events are handed over
  void observe_frame(const nlohmann::json& value);
  void observe_event(const translation::UpstreamEvent& event);
  void observe_done();
  void read_buffered_body();
  void read_collected_body(std::string_view body);
  void read_compact_body(const translation::CompactDocument& body);

  // The log's error (the last one set is kept).
  void set_error(std::string error);

  // At the body's end: true when the reply counts as failed for health.
  bool finish_body();
  // Settles the log and returns a copy of it (the record stays readable).
  config::RequestLog finish(bool body_ended);
  // Settles the log and moves it out: for the record's last reader.
  config::RequestLog take_log(bool body_ended);

  // Any other read or change of the state, as one call under the lock. `f`
  // returns a value (never a reference into the state), takes no other lock
  // and, being a plain call, cannot wait while it holds this one.
  template <class F>
  auto update(F&& f) {
    using Result = std::invoke_result_t<F, RecordState&>;
    static_assert(!std::is_reference_v<Result> && !std::is_pointer_v<Result>,
                  "the state is reached only under the lock");
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(state_);
  }
  template <class F>
  auto read(F&& f) const {
    using Result = std::invoke_result_t<F, const RecordState&>;
    static_assert(!std::is_reference_v<Result> && !std::is_pointer_v<Result>,
                  "the state is reached only under the lock");
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(state_);
  }

 private:
  mutable std::mutex mu_;
  RecordState state_;  // guarded by mu_
};

using RecordHandle = std::shared_ptr<RequestRecord>;

}  // namespace velmora::gateway
