#pragma once
// The state of the speed tests, one per application: the progress of the latest
// batch (`SpeedTestJob`) behind a plain mutex, the atomic running and cancel
// flags, and the cancel signal that wakes a running batch.
//
// Batches are numbered. A batch's runs carry its number and touch the job (or
// record a sample) only while that number is the live one and no cancel was
// asked for, so runs of an abandoned batch can never reach a newer batch's job.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json/writer.h"

namespace velmora::diagnostics {

inline constexpr std::string_view kSpeedTestsFailed =
    "Some speed tests failed. Check model availability and credentials.";

// The progress of the latest batch; what the performance page polls.
struct SpeedTestJob {
  bool running = false;
  std::uint64_t completed = 0;         // test requests finished, successful or not
  std::uint64_t completed_models = 0;  // models whose three runs all finished uncancelled
  std::uint64_t total_models = 0;
  std::uint64_t total = 0;                  // 3 * total_models
  std::vector<std::string> current_models;  // being tested right now
  std::optional<std::string> error;         // kSpeedTestsFailed once a run failed

  bool operator==(const SpeedTestJob&) const = default;
};

// One compact object: "running", "completed", "completed_models",
// "total_models", "total", "current_models", "error" in that order.
void write_json(json::Writer& w, const SpeedTestJob& job);
std::string speed_test_job_to_json(const SpeedTestJob& job);

// A notify-one signal that keeps one pending notification while nobody waits.
// Thread-safe; the waiter is called outside the signal's lock, on the thread
// that notifies.
class CancelSignal {
 public:
  // Wakes the waiter (which is then removed), or keeps one pending notification.
  void notify();
  // Drops a pending notification.
  void clear_pending();
  // Installs `waiter`; when a notification is pending it is taken instead, the
  // waiter is not installed and true is returned.
  bool wait(std::function<void()> waiter);
  // Removes the waiter, if one is installed.
  void stop_waiting();

 private:
  std::mutex mu_;
  bool pending_ = false;          // guarded by mu_
  std::function<void()> waiter_;  // guarded by mu_
};

struct SpeedTestState {
  CancelSignal cancel_signal;
  std::atomic<bool> running{false};  // from a batch's start until it has cleaned up
  std::atomic<bool> cancel{false};   // set by a cancel, cleared by the next start

  std::mutex mu;                 // plain; held only for short updates, never across a wait
  SpeedTestJob job;              // guarded by mu
  std::uint64_t last_batch = 0;  // guarded by mu: number given to the newest batch
  std::uint64_t live_batch = 0;  // guarded by mu: number of the running batch, 0 when idle

  // A copy of the job, under the lock.
  SpeedTestJob job_copy();
};

// Cancels the running batch: sets the cancel flag, then gives the signal once.
// Neither waits for the batch nor checks that one runs; harmless while idle (the
// next start clears both). Thread-safe.
void cancel_speed_tests(SpeedTestState& state);

}  // namespace velmora::diagnostics
