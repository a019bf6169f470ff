#pragma once
// The registry of running debug curls: run id to the run's one-shot cancel
// signal. An id is present exactly while a run with it has been admitted and
// has neither ended nor been cancelled.
//
// Each entry is owned by its run: a run that ends removes its id only while
// the entry is still its own, so a cancelled run finishing late never removes
// a newer run that took the same id meanwhile.
//
// Include only where runs are raced against their signal: it names Asio.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace velmora::diagnostics {

// Fired once, from any thread; awaited by the one run it belongs to.
class RunCancelSignal {
 public:
  // Thread-safe; later calls do nothing.
  void fire();
  bool fired() const;
  // Resumes with true once fired (at once when it already was). A waiter
  // cancelled through its cancellation slot resumes at once with false.
  boost::asio::awaitable<bool> wait();

 private:
  mutable std::mutex mu_;
  bool fired_ = false;            // guarded by mu_
  std::function<void()> waiter_;  // guarded by mu_; the pending wait's wake-up
};

using RunToken = std::shared_ptr<RunCancelSignal>;

// Thread-safe; the mutex is held only for one look-up, insert or remove.
class DebugCurlRuns {
 public:
  // Admits a run under `id` and returns its new signal; nullptr (nothing
  // changed) when a run with that id is present.
  RunToken admit(const std::string& id);
  // Removes `id` when its entry is still `run`'s; otherwise changes nothing.
  void finish(const std::string& id, const RunToken& run);
  // Removes `id` and fires its signal; false (nothing changed) when absent.
  bool cancel(const std::string& id);
  bool contains(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, RunToken> runs_;  // guarded by mu_
};

// The one registry of the process, shared by the debug_curl and
// cancel_debug_curl commands.
DebugCurlRuns& running_debug_curls();

}  // namespace velmora::diagnostics
