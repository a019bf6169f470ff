/*
 * Writes the job as JSON and implements the cancel handshake between a batch that waits and
 * whoever cancels it. A notification either calls the installed waiter or is remembered until the
 * next wait, so a cancel that comes just before the wait is not lost.
 */
#include "diagnostics/speed_test/speed_test_state.h"

#include "common/json/record.h"

namespace velmora::diagnostics {
namespace {

// Written only; the table is the view's key order.
const std::vector<json::Field<SpeedTestJob>>& speed_test_job_fields() {
  using json::kDefaulted;
  static const std::vector<json::Field<SpeedTestJob>> fields = {
      VELMORA_JSON_FIELD(SpeedTestJob, running, kDefaulted),
      VELMORA_JSON_FIELD(SpeedTestJob, completed, kDefaulted),
      VELMORA_JSON_FIELD(SpeedTestJob, completed_models, kDefaulted),
      VELMORA_JSON_FIELD(SpeedTestJob, total_models, kDefaulted),
      VELMORA_JSON_FIELD(SpeedTestJob, total, kDefaulted),
      VELMORA_JSON_FIELD(SpeedTestJob, current_models, kDefaulted),
      VELMORA_JSON_FIELD(SpeedTestJob, error, kDefaulted),
  };
  return fields;
}

}  // namespace

void write_json(json::Writer& w, const SpeedTestJob& job) {
  json::write_record(w, job, speed_test_job_fields());
}

std::string speed_test_job_to_json(const SpeedTestJob& job) {
  return json::to_text(job);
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
    // A moved-from std::function has an unspecified value, so it is emptied explicitly for the
    // test above.
    waiter_ = nullptr;
  }
  // Runs after the lock is released, so the waiter may call wait() again without deadlock.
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
  // Set before the signal so that a woken waiter already finds the flag true.
  state.cancel.store(true);
  state.cancel_signal.notify();
}

}  // namespace velmora::diagnostics
