// One model's three runs, and one run: the request record, the exchange, the
// outcome, and the probe sample committed through the telemetry sink.

#include <algorithm>
#include <exception>
#include <mutex>

#include <boost/asio/use_awaitable.hpp>

#include "common/await_callback.h"
#include "common/json/writer.h"
#include "diagnostics/speed_test/speed_test.h"
#include "diagnostics/speed_test/speed_test_request.h"
#include "gateway/server/request_intake.h"
#include "gateway/usage/usage_tracker.h"
#include "routing/performance/performance_samples.h"

namespace velmora::diagnostics {
namespace {

namespace asio = boost::asio;

// Requires: state.mu held. Whether runs of `batch` may still count and record:
// it is the live batch and no cancel was asked for.
bool batch_counts(const SpeedTestState& state, std::uint64_t batch) {
  return state.live_batch == batch && !state.cancel.load();
}

Error abandoned() {
  return make_error("Speed test cancelled", ErrorKind::cancelled);
}

// Records the sample of `log` through the sink and waits for the outcome (not
// a coroutine itself: everything it needs travels in the callback). The sink
// may apply the change long after the submission, so whether the batch still
// counts is asked inside the change, under the store's write lock: a batch that
// was cancelled or has cleaned up meanwhile stores nothing. It is asked before
// the submission as well, and no lock of the state is held while submitting (a
// sink whose queue is full waits, and the writer needs the job lock to drain it).
asio::awaitable<Status> commit_probe_sample(std::shared_ptr<SpeedTestState> state, std::uint64_t batch,
                                            std::shared_ptr<config::TelemetrySink> sink, config::RequestLog log) {
  auto submit = [state, batch, sink, log = std::move(log)](auto complete) {
    auto counts = [state, batch] {
      std::lock_guard lock(state->mu);
      return batch_counts(*state, batch);
    };
    if (!counts()) {
      complete(Status(abandoned()));
      return;
    }
    routing::submit_performance_sample(
        *sink, log, /*probe=*/true, [complete](Status outcome) { complete(std::move(outcome)); },
        config::SampleCondition{counts, abandoned()});
  };
  return await_callback<Status>(std::move(submit), std::optional<Status>(abandoned()));
}

const config::Model* enabled_model(const config::AppConfig& config, const std::string& id) {
  for (const config::Model& m : config.models) {
    if (m.enabled && m.id == id) return &m;
  }
  return nullptr;
}

const config::Provider* enabled_provider(const config::AppConfig& config, const std::string& id) {
  for (const config::Provider& p : config.providers) {
    if (p.enabled && p.id == id) return &p;
  }
  return nullptr;
}

// One run of `model_id`: ok when the model streamed measurable content.
asio::awaitable<Status> speed_test_run(const std::string& model_id, std::shared_ptr<SpeedTestState> state,
                                       const SpeedTestEnv& env, std::uint64_t batch) {
  const config::AppConfig config = config::read_config(*env.store);
  const config::Model* model = enabled_model(config, model_id);
  if (model == nullptr) co_return make_error("Model unavailable");
  const config::Provider* provider = enabled_provider(config, model->provider_id);
  if (provider == nullptr) co_return make_error("Provider unavailable");
  Result<config::ApiFormat> format =
      config::parse_api_format(model->api_type.empty() ? provider->api_type : model->api_type);
  if (!format.ok()) co_return std::move(format).error();

  const nlohmann::json body = speed_test_body(*format, model->model_id);
  const http::Headers headers = {{"user-agent", std::string(kSpeedTestUserAgent)}};
  // A private record, never written to the request log.
  gateway::RecordHandle record = gateway::begin_request_record(speed_test_endpoint(*format), headers, body);
  record->update([&](gateway::RecordState& s) {
    gateway::start_usage_tracker(s, *model, *provider, kSpeedTestContextTokens);
    s.usage.upstream_format = *format;
    s.usage.event_stream = true;
  });

  SpeedTestSendEnv send_env{env.store.get(), env.blocking, std::chrono::steady_clock::now() + env.request_time_limit};
  const std::string body_text = json::compact_json(body);
  const Status sent = co_await send_speed_test_request(config, *provider, *format, body_text, record, send_env);

  if (!sent.ok()) record->set_error("Speed test failed or timed out");
  config::RequestLog log = record->finish(true);

  // A failed save fails the run (nothing to save counts as saved).
  Status saved = co_await commit_probe_sample(state, batch, env.sink, log);
  if (!saved.ok()) co_return saved;
  if (log.status == "success" && log.first_content_ms) co_return ok_status();
  co_return make_error("Speed test did not return measurable content");
}

}  // namespace

asio::awaitable<void> run_model_speed_test(std::string model_id, std::shared_ptr<SpeedTestState> state,
                                           SpeedTestEnv env, std::uint64_t batch) {
  if (state->cancel.load()) co_return;
  {
    std::lock_guard lock(state->mu);
    if (!batch_counts(*state, batch)) co_return;
    state->job.current_models.push_back(model_id);
  }
  for (int run = 0; run < kRunsPerModel; ++run) {
    if (state->cancel.load()) break;
    Status outcome = ok_status();
    try {
      outcome = co_await speed_test_run(model_id, state, env, batch);
    } catch (const std::exception& e) {
      outcome = make_error(e.what());  // also a cancellation of this coroutine
    } catch (...) {
      outcome = make_error("Speed test failed");
    }
    std::lock_guard lock(state->mu);
    if (!batch_counts(*state, batch)) co_return;  // abandoned: counts nothing
    ++state->job.completed;
    if (!outcome.ok()) state->job.error = std::string(kSpeedTestsFailed);
  }
  std::lock_guard lock(state->mu);
  if (state->live_batch != batch) co_return;
  std::vector<std::string>& current = state->job.current_models;
  if (auto it = std::find(current.begin(), current.end(), model_id); it != current.end()) current.erase(it);
  if (!state->cancel.load()) ++state->job.completed_models;
}

}  // namespace velmora::diagnostics
