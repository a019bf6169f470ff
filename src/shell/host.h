#pragma once
// What the application needs of the desktop host that shows it: the main
// window, events to the page, exit requests and the event loop. HeadlessHost
// (no window) and the GTK host implement it.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::shell {

// The exit code with which the host asks for a restart; it skips the safe quit.
inline constexpr int kRestartExitCode = 2147483647;

class Host {
 public:
  virtual ~Host() = default;
  // Shows, unminimizes and focuses the main window, each step's error ignored.
  virtual void show_main_window() = 0;
  // Sends an event to the page. Never throws; a failure is ignored.
  virtual void emit_event(std::string_view name, const nlohmann::json& payload) = 0;
  // Asks to exit with `code`, from any thread; the loop passes the request to
  // run's filter.
  virtual void request_exit(int code) = 0;
  // Runs the event loop on the calling (main) thread. Every exit request (an
  // exit signal counts as one with code 0) goes to `on_exit_request`; the first
  // it lets through ends the loop, and its code is returned.
  virtual int run(const std::function<bool(int code)>& on_exit_request) = 0;
};

}  // namespace velmora::shell
