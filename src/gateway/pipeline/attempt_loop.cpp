// The attempt loop: one request's attempts, their health reports, Attempt rows
// and failure samples, and the choice of the response the client receives.
#include <chrono>
#include <cstdio>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/elapsed.h"
#include "gateway/body/health_reporting_body.h"
#include "gateway/pipeline/attempt_budget.h"
#include "gateway/pipeline/forward_attempt.h"
#include "gateway/server/request_intake.h"
#include "http/http_status.h"
#include "routing/health/retry_after.h"
#include "routing/performance/performance_samples.h"

namespace velmora::gateway {
namespace {

// The sample of a retried failure, queued without waiting for the write; the
// attempt's model is then no longer the log's. Not a coroutine: the log's copy
// lives on the stack, not in every attempt loop's frame.
void submit_failure_sample(const GatewayState& state, RequestRecord& record, MonoClock::time_point started) {
  config::RequestLog failed = record.update([](RecordState& s) {
    config::RequestLog copy = s.log;
    s.log.performance_model_id.clear();
    return copy;
  });
  failed.status = "error";
  failed.upstream_duration_ms = elapsed_ms_since(started);
  if (!state.telemetry) return;
  routing::submit_performance_sample(*state.telemetry, failed, /*probe=*/false, [](Status outcome) {
    if (outcome.ok()) return;
    std::fprintf(stderr, "Could not persist failed attempt performance: %s\n", outcome.error().full_message().c_str());
  });
}

}  // namespace

boost::asio::awaitable<Response> forward_with_retries(const http::Headers& headers, const nlohmann::json& body,
                                                      const GatewayState& state, const std::string& endpoint,
                                                      RecordHandle record, const PipelineServices& services) {
  // Read only: a snapshot of the current configuration, not a copy.
  const std::shared_ptr<const config::AppConfig> snapshot = state.config->lock.snapshot();
  const config::AppConfig& config = *snapshot;
  const std::uint32_t budget = attempt_budget(config, request_binding(config, headers, body));

  const boost::asio::any_io_executor runner = co_await boost::asio::this_coro::executor;
  const AttemptContext ctx{headers, body, state, endpoint, record, services, runner};
  AttemptedModels attempted;
  std::optional<Response> stored_failure;
  for (std::uint32_t k = 0;; ++k) {
    const std::size_t attempted_before = attempted.size();
    PermitSlot permit;
    const MonoClock::time_point started = MonoClock::now();
    Response response = co_await forward_attempt(ctx, attempted, permit);
    const std::uint64_t duration = elapsed_ms_since(started);

    // The client left (the session cancelled this handler): what the attempt
    // saw is no result of the model's, and no further attempt is paid for.
    const bool departed = client_departed(co_await boost::asio::this_coro::cancellation_state);
    if (departed) {
      permit.reset();
      co_return response;
    }

    // An attempt that found no model to commit to does not hide the failure before it.
    if (attempted.size() == attempted_before && stored_failure) co_return std::move(*stored_failure);

    const std::uint16_t status = response.status;
    if (permit) {
      if (http::is_success_status(status)) {
        BodyPtr inner = response.body ? std::move(response.body) : buffer_body({});
        response.body = health_reporting_stream(std::move(inner), std::move(*permit), config.gateway, record);
      } else {
        routing::record_attempt_result(std::move(*permit), status, routing::parse_retry_after(response.headers),
                                       circuit_settings(config.gateway));
      }
      permit.reset();
    }
    record->update([status, duration](RecordState& s) {
      s.log.attempts.push_back({s.log.provider_name, s.log.model_id, status, duration});
    });

    if (!routing::is_failure_status(status) || k + 1 >= budget) co_return response;

    submit_failure_sample(state, *record, started);
    stored_failure = std::move(response);
  }
}

Forwarder make_forwarder(PipelineServices services) {
  if (!services.blocking) services.blocking = std::make_shared<boost::asio::thread_pool>(2);
  auto shared = std::make_shared<const PipelineServices>(std::move(services));
  return [shared](const http::Headers& headers, const nlohmann::json& body, const GatewayState& state,
                  const std::string& endpoint, RecordHandle record) -> boost::asio::awaitable<Response> {
    return forward_with_retries(headers, body, state, endpoint, std::move(record), *shared);
  };
}

}  // namespace velmora::gateway
