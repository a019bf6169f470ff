#pragma once
// Speed tests: each selected model gets three short streamed requests, one
// after another, models in parallel; every finished run leaves a probe sample.
// One batch runs at a time; its progress is the SpeedTestJob of the state.
//
// Threading: a batch and its runs run on one strand of `SpeedTestEnv::io`; the
// credential read goes to the blocking pool and samples to the telemetry sink,
// so no database work runs on an I/O thread. The job mutex and each request
// record's mutex are held only for short updates, never across a wait.
//
// Include only where batches are started: it names Asio.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "config/records/app_config.h"
#include "config/store/store.h"
#include "config/store/telemetry_sink.h"
#include "diagnostics/speed_test/speed_test_state.h"

namespace velmora::diagnostics {

inline constexpr std::string_view kSelectEnabledModels = "Select enabled models with enabled providers";
inline constexpr std::string_view kSpeedTestAlreadyRunning = "A speed test is already running";
inline constexpr int kRunsPerModel = 3;

// What the speed tests use of the application.
struct SpeedTestEnv {
  std::shared_ptr<config::ConfigStore> store;   // configuration copies and credentials
  std::shared_ptr<config::TelemetrySink> sink;  // where samples are committed
  boost::asio::any_io_executor io;              // runs batches and their requests
  boost::asio::any_io_executor blocking;        // runs the credential reads
  // Limit of one request, from building its client to the end of its body.
  std::chrono::milliseconds request_time_limit{20'000};
};

// Starts a batch for `ids` (sorted, duplicates dropped) and returns at once.
// Errors, with nothing changed: "Select enabled models with enabled providers"
// (no id, no model or provider configured, or an id that is not an enabled
// model of an enabled provider); "A speed test is already running". On success
// the cancel flag and a leftover cancel are cleared, the job is reset (running,
// counts 0, total 3 per model, no error) and the batch is spawned on env.io.
// Thread-safe: the exchange of the running flag keeps batches from overlapping.
Status start_speed_tests(const SpeedTestEnv& env, const std::shared_ptr<SpeedTestState>& state,
                         std::vector<std::string> ids);

// The spawned batch `batch` (its number) for the sorted `ids`: runs every model
// at once and waits until all finished or the cancel signal came; on a cancel
// every run still going is abandoned at once (its request is cancelled, it
// records and counts nothing). Then marks the job idle and clears the running flag.
boost::asio::awaitable<void> speed_test_batch_task(std::vector<std::string> ids, std::shared_ptr<SpeedTestState> state,
                                                   SpeedTestEnv env, std::uint64_t batch);

// The three runs of one model of batch `batch`, counted into the job; nothing
// at all when the cancel flag is set at its start.
boost::asio::awaitable<void> run_model_speed_test(std::string model_id, std::shared_ptr<SpeedTestState> state,
                                                  SpeedTestEnv env, std::uint64_t batch);

}  // namespace velmora::diagnostics
