/*
 * Wraps a response body so that the way it ends decides the result recorded for the attempt's
 * permit. Items pass through unchanged, and the first error or end uses up the permit. The verdict
 * at a normal end comes from the usage record, which must have been fed the body's bytes by then.
 */
#include "proxy/health_reporting_body.h"

#include <mutex>
#include <optional>

#include "proxy/usage_tracker.h"

namespace velmora::proxy {
namespace {

class HealthReportingBody final : public ResponseBody {
 public:
  HealthReportingBody(BodyPtr inner, resilience::AttemptPermit permit, resilience::CircuitSettings settings,
                      RecordHandle record)
      : inner_(std::move(inner)), permit_(std::move(permit)), settings_(settings), record_(std::move(record)) {}

  boost::asio::awaitable<Result<std::optional<std::string>>> next() override {
    Result<std::optional<std::string>> item = co_await inner_->next();
    if (!item.ok()) {
      if (item.error().kind == ErrorKind::cancelled) {
        permit_.reset();  // the consumer left: no verdict
      } else {
        report(502);
      }
    } else if (!item->has_value()) {
      bool failed;
      {
        // Held only while the record is read; the report is made after the lock is released.
        std::lock_guard lock(record_->mu);
        failed = finish_body_observation(*record_);
      }
      // Reaching the end is not enough for a 200: a recorded API error or an event stream without
      // its end marker gives 502.
      report(failed ? 502 : 200);
    }
    co_return item;
  }

  bool next_is_buffered() const override { return inner_->next_is_buffered(); }

 private:
  void report(std::uint16_t status) {
    if (!permit_) return;
    resilience::AttemptPermit permit = std::move(*permit_);
    // Moving the value out leaves the optional engaged, so this reset is what stops a second
    // report.
    permit_.reset();
    resilience::record_attempt_result(std::move(permit), status, std::nullopt, settings_);
  }

  BodyPtr inner_;
  std::optional<resilience::AttemptPermit> permit_;  // until the result is reported
  resilience::CircuitSettings settings_;
  RecordHandle record_;
};

}  // namespace

resilience::CircuitSettings circuit_settings(const config::GatewaySettings& settings) {
  return resilience::CircuitSettings{settings.failure_threshold, settings.cooldown_seconds};
}

BodyPtr health_reporting_stream(BodyPtr inner, resilience::AttemptPermit permit,
                                const config::GatewaySettings& settings, RecordHandle record) {
  return std::make_unique<HealthReportingBody>(std::move(inner), std::move(permit), circuit_settings(settings),
                                               std::move(record));
}

}  // namespace velmora::proxy
