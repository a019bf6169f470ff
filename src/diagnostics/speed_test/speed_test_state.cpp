#include "diagnostics/speed_test/speed_test_state.h"

namespace velmora::diagnostics {

nlohmann::ordered_json speed_test_job_to_json(const SpeedTestJob& job) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["running"] = job.running;
  out["completed"] = job.completed;
  out["completed_models"] = job.completed_models;
  out["total_models"] = job.total_models;
  out["total"] = job.total;
  out["current_models"] = job.current_models;
  out["error"] = job.error ? nlohmann::ordered_json(*job.error) : nlohmann::ordered_json(nullptr);
  return out;
}

void CancelSignal::notify() {
  std::function<void()> waiter;
  {
    std::lock_guard lock(mu_);
    if (!waiter_) {
      pending_ = true;
      return;
    }
    waiter = std::move(waiter_);
    waiter_ = nullptr;
  }
  waiter();
}

void CancelSignal::clear_pending() {
  std::lock_guard lock(mu_);
  pending_ = false;
}

bool CancelSignal::wait(std::function<void()> waiter) {
  std::lock_guard lock(mu_);
  if (pending_) {
    pending_ = false;
    return true;
  }
  waiter_ = std::move(waiter);
  return false;
}

void CancelSignal::stop_waiting() {
  std::lock_guard lock(mu_);
  waiter_ = nullptr;
}

SpeedTestJob SpeedTestState::job_copy() {
  std::lock_guard lock(mu);
  return job;
}

void cancel_speed_tests(SpeedTestState& state) {
  state.cancel.store(true);
  state.cancel_signal.notify();
}

}  // namespace velmora::diagnostics
