#pragma once
// Helpers for the proxy tests: a scripted upstream body, a reader that drains a
// body the way the server does, and parameterised test names. The coroutines
// are compiled once, in body_support.cpp (velmora_body_support), so a
// synchronous test that includes this header instantiates no coroutine.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/body/health_reporting_body.h"
#include "gateway/body/response_body.h"
#include "gateway/usage/request_record.h"
#include "routing/health/health_registry.h"
#include "support/test_names_support.h"

namespace velmora::gateway::test_support {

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

  boost::asio::awaitable<Result<std::optional<std::string>>> next() override;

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

// Reads `body` to its end or its first error.
boost::asio::awaitable<Drained> drain(ResponseBody& body);

inline RecordHandle stream_record(config::ApiFormat upstream) {
  RecordState opened;
  opened.usage.request_started = opened.usage.attempt_started = MonoClock::now();
  opened.usage.event_stream = true;
  opened.usage.upstream_format = upstream;
  opened.log.status_code = 200;
  return std::make_shared<RequestRecord>(std::move(opened));
}

// Copies of what a record holds, taken under its lock.
inline RecordState state_of(const RequestRecord& record) {
  return record.read([](const RecordState& s) { return s; });
}
inline config::RequestLog log_of(const RequestRecord& record) {
  return record.read([](const RecordState& s) { return s.log; });
}

// Chat Completions stream frames.
inline std::string chat_frame(std::string_view delta, std::string_view finish = "null") {
  return std::string(
             R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":)") +
         std::string(delta) + R"(,"finish_reason":)" + std::string(finish) + "}]}\n\n";
}
inline const std::string kHello = chat_frame(R"({"role":"assistant","content":"Hello"})");
inline const std::string kWorld = chat_frame(R"({"content":" world"})");
inline const std::string kStop = chat_frame("{}", R"("stop")");
inline const std::string kUpstreamError = "data: {\"error\":{\"message\":\"overloaded\"}}\n\n";

// A health registry on a fake clock with one model, "m1", ready to be probed.
struct Probe {
  routing::MonotonicInstant now = routing::MonotonicClock::now();
  routing::HealthRegistryHandle registry = routing::new_health_registry([this] { return now; });
  config::GatewaySettings settings;

  // Opens the circuit with a 429, lets the cooldown pass and takes the probe.
  routing::AttemptPermit probe_permit() {
    auto first = routing::acquire_attempt_permit(registry, "m1");
    routing::record_attempt_result(std::move(*first), 429, std::nullopt, circuit_settings(settings));
    now += std::chrono::seconds(settings.cooldown_seconds + 1);
    auto probe = routing::acquire_attempt_permit(registry, "m1");
    EXPECT_TRUE(probe && probe->probe());
    return std::move(*probe);
  }
  routing::HealthView view() const { return routing::health_snapshot(*registry).at(0); }
};

}  // namespace velmora::gateway::test_support
