// Starting a batch, and the batch task that runs its models at once and stops
// them on a cancel.

#include <algorithm>
#include <exception>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/await_callback.h"
#include "config/records/app_config_lookup.h"
#include "diagnostics/speed_test/speed_test.h"

namespace velmora::diagnostics {
namespace {

namespace asio = boost::asio;

// The running models of one batch. Touched only on the batch's strand.
struct BatchControl {
  struct Run {
    asio::cancellation_signal cancel;
    bool finished = false;
  };
  std::vector<std::unique_ptr<Run>> runs;
  std::size_t unfinished = 0;
  std::optional<bool> outcome;     // set once: true when the cancel signal came first
  std::function<void(bool)> wake;  // the batch task's pending wait

  void settle(bool cancelled) {
    if (outcome) return;
    outcome = cancelled;
    if (wake) {
      auto w = std::move(wake);
      wake = nullptr;
      w(cancelled);
    }
  }
};

// The batch's end: job idle, no current model, no live batch, then the flag.
void finish_batch(SpeedTestState& state, std::uint64_t batch) {
  std::lock_guard lock(state.mu);
  if (state.live_batch != batch) return;
  state.job.running = false;
  state.job.current_models.clear();
  state.live_batch = 0;
  state.running.store(false);
}

bool names_enabled_model(const config::AppConfig& config, const std::string& id) {
  const config::Model* model = config::find_model(config, id);
  if (model == nullptr || !model->enabled) return false;
  const config::Provider* provider = config::find_provider(config, model->provider_id);
  return provider != nullptr && provider->enabled;
}

}  // namespace

Status start_speed_tests(const SpeedTestEnv& env, const std::shared_ptr<SpeedTestState>& state,
                         std::vector<std::string> ids) {
  const config::AppConfig config = config::read_config(*env.store);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty() || config.models.empty() || config.providers.empty()) {
    return make_error(std::string(kSelectEnabledModels), ErrorKind::invalid_argument);
  }
  for (const std::string& id : ids) {
    if (!names_enabled_model(config, id))
      return make_error(std::string(kSelectEnabledModels), ErrorKind::invalid_argument);
  }
  if (state->running.exchange(true)) return make_error(std::string(kSpeedTestAlreadyRunning));

  // A cancel given while no batch ran must not stop this one.
  state->cancel.store(false);
  state->cancel_signal.clear_pending();
  std::uint64_t batch = 0;
  {
    std::lock_guard lock(state->mu);
    batch = ++state->last_batch;
    state->live_batch = batch;
    state->job = SpeedTestJob{};
    state->job.running = true;
    state->job.total_models = ids.size();
    state->job.total = kRunsPerModel * ids.size();
  }
  auto strand = asio::make_strand(env.io);
  asio::co_spawn(strand, speed_test_batch_task(std::move(ids), state, env, batch),
                 [state, batch](std::exception_ptr) { finish_batch(*state, batch); });
  return ok_status();
}

asio::awaitable<void> speed_test_batch_task(std::vector<std::string> ids, std::shared_ptr<SpeedTestState> state,
                                            SpeedTestEnv env, std::uint64_t batch) {
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto control = std::make_shared<BatchControl>();
  control->unfinished = ids.size();
  if (ids.empty()) control->settle(false);
  for (const std::string& id : ids) {
    BatchControl::Run& run = *control->runs.emplace_back(std::make_unique<BatchControl::Run>());
    // Posted, so the run's coroutine has been torn down before its signal can go.
    auto on_done = [control, strand, run = &run](std::exception_ptr) {
      asio::post(strand, [control, run] {
        run->finished = true;
        if (--control->unfinished == 0) control->settle(false);
      });
    };
    asio::co_spawn(strand, run_model_speed_test(id, state, env, batch),
                   asio::bind_cancellation_slot(run.cancel.slot(), asio::bind_executor(strand, std::move(on_done))));
  }

  auto on_cancel = [control, strand] { asio::post(strand, [control] { control->settle(true); }); };
  if (state->cancel_signal.wait(std::move(on_cancel))) control->settle(true);
  auto wait = [control](auto complete) {
    if (control->outcome) {
      complete(*control->outcome);
    } else {
      control->wake = complete;
    }
  };
  const bool cancelled = co_await await_callback<bool>(std::move(wait));
  state->cancel_signal.stop_waiting();

  if (cancelled) {
    // Abandon every run still going, its request in flight included.
    for (const auto& run : control->runs) {
      if (!run->finished) run->cancel.emit(asio::cancellation_type::terminal);
    }
  }
  finish_batch(*state, batch);
}

}  // namespace velmora::diagnostics
