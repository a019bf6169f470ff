#pragma once
// Every way of quitting goes through one safe quit: the gateway is stopped,
// which restores every agent's configuration first, and only then may the
// process end. A failed quit leaves everything running, shows the window and
// tells the page; the user can quit again.

#include <atomic>
#include <memory>

#include "shell/app_state.h"
#include "shell/host.h"

namespace velmora::shell {

class QuitControl {
 public:
  // Both must outlive every quit task.
  QuitControl(std::shared_ptr<AppState> app, Host& host) : app_(std::move(app)), host_(host) {}

  // The run-event filter of an exit request: a restart, or any request once
  // the safe quit succeeded, passes; any other starts the safe quit and waits.
  bool on_exit_request(int code);

  // Starts safe_quit_task unless one is under way.
  void spawn_safe_quit();

  bool quit_in_progress() const { return quit_in_progress_.load(); }
  bool exit_allowed() const { return exit_allowed_.load(); }

 private:
  friend struct SafeQuitTask;
  std::shared_ptr<AppState> app_;
  Host& host_;
  std::atomic<bool> quit_in_progress_{false};
  std::atomic<bool> exit_allowed_{false};
};

}  // namespace velmora::shell
