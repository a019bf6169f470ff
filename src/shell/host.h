#pragma once
// What the application needs of the desktop host that shows it: the main
// window, events to the page, exit requests and the event loop. HeadlessHost
// (no window) and the GTK host implement it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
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

  // The window controls the page's own title bar calls, from any thread. A host
  // without a window has none: they do nothing, and maximize answers false.
  virtual bool has_window() const { return false; }
  virtual void minimize_window() {}
  // What a close request does: hide (minimize when there is no tray to bring it back).
  virtual void close_window() {}
  // Move and resize drags start from the page's last button press.
  virtual void start_window_drag() {}
  // `edge`: "n" "s" "e" "w" "ne" "nw" "se" "sw".
  virtual void start_window_resize(std::string_view edge) { (void)edge; }
  // `done` gets whether the window is maximized afterwards, on any thread.
  virtual void toggle_maximize_window(std::function<void(bool maximized)> done) { done(false); }
  // `done` gets whether a tray icon is there now to reopen the window and quit, on any
  // thread; a tray host may come and go while the program runs.
  virtual void query_tray(std::function<void(bool present)> done) { done(false); }
};

// What a host with a window is made from, once the bridge listens.
struct WindowHostRequest {
  std::string origin;  // the bridge page's, "http://127.0.0.1:{port}"
  std::string token;
  std::filesystem::path data_dir;  // ~/.velmora
  std::uint16_t gateway_port = 0;
  // Sends an event to the page (the bridge's event stream).
  std::function<void(std::string_view name, const nlohmann::json& payload)> page_events;
};

// Makes the host with a window on the main thread; null when there is no
// display (or the window cannot be made), and the program runs headless.
using WindowHostFactory = std::function<std::unique_ptr<Host>(WindowHostRequest request)>;

}  // namespace velmora::shell
