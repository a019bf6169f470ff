/*
 * Lets one task stop another by id: admit stores a new signal under the id, the run waits on that
 * signal, and cancel takes the entry out of the map before firing it. The registry's lock and a
 * signal's lock are never held together.
 */
#include "diagnostics/debug/curl_runs.h"

#include "common/await_callback.h"

namespace velmora::diagnostics {

void RunCancelSignal::fire() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    wake = std::move(waiter_);
    waiter_ = nullptr;
  }
  // Called with the lock released, so that whatever the callback runs can use this signal again
  // without deadlocking.
  if (wake) wake();
}

bool RunCancelSignal::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

boost::asio::awaitable<bool> RunCancelSignal::wait() {
  auto start = [this](auto complete) {
    {
      std::lock_guard lock(mu_);
      // Test and store share one lock; otherwise a fire() between them would find no waiter and
      // the wait would miss it.
      if (!fired_) {
        waiter_ = [complete] { complete(true); };
        return;
      }
    }
    complete(true);
  };
  return await_callback<bool>(std::move(start), false);
}

RunToken DebugCurlRuns::admit(const std::string& id) {
  auto signal = std::make_shared<RunCancelSignal>();
  std::lock_guard lock(mu_);
  if (!runs_.emplace(id, signal).second) return nullptr;
  return signal;
}

void DebugCurlRuns::finish(const std::string& id, const RunToken& run) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it != runs_.end() && it->second == run) runs_.erase(it);
}

bool DebugCurlRuns::cancel(const std::string& id) {
  RunToken signal;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return false;
    signal = std::move(it->second);
    runs_.erase(it);
  }
  signal->fire();
  return true;
}

bool DebugCurlRuns::contains(const std::string& id) const {
  std::lock_guard lock(mu_);
  return runs_.count(id) != 0;
}

DebugCurlRuns& running_debug_curls() {
  static DebugCurlRuns runs;
  return runs;
}

}  // namespace velmora::diagnostics
