/*
 * Lets the process exit only after the gateway has stopped, except for a restart. The filter
 * refuses an ordinary request and starts a coroutine on the runtime executor; on success that sets
 * exit_allowed_ and requests the exit again, which now passes.
 */
#include "shell/safe_quit.h"

#include <boost/asio/co_spawn.hpp>

#include "shell/executors.h"
#include "shell/gateway_control.h"

namespace velmora::shell {

struct SafeQuitTask {
  static boost::asio::awaitable<void> run(QuitControl& quit) {
    Status stopped = co_await stop_gateway(*quit.app_);
    if (stopped.ok()) {
      // Set before the request, because the host's loop may run the filter on another thread at
      // once.
      quit.exit_allowed_.store(true);
      quit.host_.request_exit(0);
      co_return;
    }
    quit.quit_in_progress_.store(false);
    quit.host_.show_main_window();
    quit.host_.emit_event(kLifecycleErrorEvent, stopped.error().message);
  }
};

bool QuitControl::on_exit_request(int code) {
  if (code == kRestartExitCode) return true;
  if (exit_allowed_.load()) return true;
  spawn_safe_quit();
  return false;
}

void QuitControl::spawn_safe_quit() {
  // The exchange tests and sets in one step, so of two simultaneous requests just one starts a
  // task. A failure or exception clears the flag for another try; success leaves it set.
  if (quit_in_progress_.exchange(true)) return;
  boost::asio::co_spawn(app_->executors->runtime, SafeQuitTask::run(*this), [this](std::exception_ptr e) {
    if (e) quit_in_progress_.store(false);
  });
}

}  // namespace velmora::shell
