/*
 * Wraps a reply body so that how it ends decides the result recorded for the routing attempt. Each
 * item comes from the inner body; an error or the end settles the permit before the item is passed
 * on, and chunks leave it alone. The held permit doubles as the marker that no result has been
 * given yet.
 */
#include "gateway/body/health_reporting_body.h"

#include <mutex>
#include <optional>

#include "gateway/usage/usage_tracker.h"

namespace velmora::gateway {
namespace {

class HealthReportingBody final : public ResponseBody {
 public:
  HealthReportingBody(BodyPtr inner, routing::AttemptPermit permit, routing::CircuitSettings settings,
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
      // finish_body returning true means the reply failed even though the transfer ended normally.
      report(record_->finish_body() ? 502 : 200);
    }
    co_return item;
  }

  bool next_is_buffered() const override { return inner_->next_is_buffered(); }

 private:
  void report(std::uint16_t status) {
    // Empty after the first result or a cancelled read, so a further next() call reports nothing.
    if (!permit_) return;
    routing::AttemptPermit permit = std::move(*permit_);
    // Moving the value out leaves the optional engaged; without this reset the check above would
    // pass again.
    permit_.reset();
    routing::record_attempt_result(std::move(permit), status, std::nullopt, settings_);
  }

  BodyPtr inner_;
  std::optional<routing::AttemptPermit> permit_;  // until the result is reported
  routing::CircuitSettings settings_;
  RecordHandle record_;
};

}  // namespace

routing::CircuitSettings circuit_settings(const config::GatewaySettings& settings) {
  return routing::CircuitSettings{settings.failure_threshold, settings.cooldown_seconds};
}

BodyPtr health_reporting_stream(BodyPtr inner, routing::AttemptPermit permit, const config::GatewaySettings& settings,
                                RecordHandle record) {
  return std::make_unique<HealthReportingBody>(std::move(inner), std::move(permit), circuit_settings(settings),
                                               std::move(record));
}

}  // namespace velmora::gateway
