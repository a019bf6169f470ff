#pragma once
// The shared in-memory record of one gateway request: the RequestLog being
// built and the usage tracker that watches the upstream reply bytes. Held by
// reference count by the handler, the attempt loop, the body streams and the
// logged reply body; dropping the last handle frees it and writes nothing.
//
// Guarded by `mu`, a plain mutex held only for short field updates and copies:
// never across a co_await and never while another lock is taken.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "config/records/api_format.h"
#include "config/records/request_log.h"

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
// own: every operation (usage_tracker.h) runs with the record's mutex held.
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

struct RequestRecord {
  std::mutex mu;
  config::RequestLog log;  // guarded by mu
  UsageTracker usage;      // guarded by mu
};

using RecordHandle = std::shared_ptr<RequestRecord>;

}  // namespace velmora::gateway
