/*
 * Decides which models need a new speed test and starts them from a timer loop. Each pass of the
 * loop sleeps, takes the time, reads the configuration from the store and passes both to the
 * due-model filter; a non-empty list goes on to start_speed_tests. Nothing is remembered here
 * between passes, since the age of a test comes from the statistics each time.
 */
#include "diagnostics/speed_test/speed_test_scheduler.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/timestamp.h"
#include "config/records/app_config_lookup.h"
#include "routing/performance/performance_stats.h"

namespace velmora::diagnostics {
namespace {

namespace asio = boost::asio;

constexpr std::uint64_t kMinIntervalMinutes = 5;
constexpr std::uint64_t kMaxIntervalMinutes = 120;

}  // namespace

std::uint64_t speed_test_interval_ms(const config::PerformanceSettings& settings) {
  // A setting of 1 is raised to 5 minutes, giving 300,000 ms; 500 is cut to 120, giving 7,200,000.
  return std::clamp(settings.interval_minutes, kMinIntervalMinutes, kMaxIntervalMinutes) * 60'000;
}

std::vector<std::string> due_models(const config::AppConfig& config, std::int64_t now_ms) {
  std::vector<std::string> due;
  if (!config.performance_settings.enabled) return due;
  const std::uint64_t interval = speed_test_interval_ms(config.performance_settings);
  for (const config::Model& model : config.models) {
    if (!model.enabled) continue;
    const config::Provider* provider = config::find_provider(config, model.provider_id);
    if (provider == nullptr || !provider->enabled) continue;
    // With a 300,000 ms interval and now at 1,000,000, a last test at 700,000 is due and one at
    // 700,001 is not.
    const std::optional<std::int64_t> last =
        routing::compute_model_stats(config, model, *provider, std::nullopt, std::nullopt, now_ms).last_test_at;
    // now >= *last here, so the unsigned difference cannot overflow.
    if (!last || *last > now_ms || static_cast<std::uint64_t>(now_ms) - static_cast<std::uint64_t>(*last) >= interval) {
      due.push_back(model.id);
    }
  }
  return due;
}

void check_due_speed_tests(const SpeedTestEnv& env, const std::shared_ptr<SpeedTestState>& state, std::int64_t now_ms) {
  std::vector<std::string> due = due_models(config::read_config(*env.store), now_ms);
  if (due.empty()) return;
  (void)start_speed_tests(env, state, std::move(due));
}

asio::awaitable<void> speed_test_scheduler_loop(SpeedTestEnv env, std::shared_ptr<SpeedTestState> state,
                                                SchedulerOptions options) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(options.wake_interval);
    // Stands outside the try: a cancelled wait throws here and ends the loop, whereas the catch
    // below would swallow it and go on.
    co_await timer.async_wait(asio::use_awaitable);
    try {
      check_due_speed_tests(env, state, options.now_ms ? options.now_ms() : unix_millis_now());
    } catch (...) {
      // A failed check is like a batch that could not start: try again next time.
    }
  }
}

}  // namespace velmora::diagnostics
