#pragma once
// The speed-test scheduler: once a minute it starts a batch for the models whose
// newest measurement is older than the configured interval.
//
// Include only where the loop is spawned: it names Asio.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/records/app_config.h"
#include "diagnostics/speed_test/speed_test.h"

namespace velmora::diagnostics {

// interval_minutes clamped to 5..120, in milliseconds.
std::uint64_t speed_test_interval_ms(const config::PerformanceSettings& settings);

// The ids of the models a check at `now_ms` would test, in configuration order:
// none while automatic tests are disabled; otherwise every enabled model of an
// enabled provider whose statistics (no context, no vision filter) have no
// `last_test_at`, one later than now (a clock that went back must not postpone
// tests), or one at least the interval old. Gateway samples count as
// measurements too. Pure.
std::vector<std::string> due_models(const config::AppConfig& config, std::int64_t now_ms);

// One check: starts a batch for the due models; the start's error (a batch
// already running, for one) is dropped and the models stay due.
void check_due_speed_tests(const SpeedTestEnv& env, const std::shared_ptr<SpeedTestState>& state, std::int64_t now_ms);

struct SchedulerOptions {
  std::chrono::milliseconds wake_interval{60'000};  // sleep before each check
  std::function<std::int64_t()> now_ms;             // Unix ms; empty: the system clock
};

// Sleeps, checks, sleeps again, for ever (the first check one wake interval
// after the start; each sleep begins after the check). Ends only when its
// coroutine is cancelled or destroyed. Never throws out of a check.
boost::asio::awaitable<void> speed_test_scheduler_loop(SpeedTestEnv env, std::shared_ptr<SpeedTestState> state,
                                                       SchedulerOptions options = {});

}  // namespace velmora::diagnostics
