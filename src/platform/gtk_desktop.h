#pragma once
// The desktop window on Linux (GTK 3, WebKitGTK 4.1, Ayatana AppIndicator):
// one frameless, transparent window showing the bridge page in a web view, and
// the tray. Built only when those libraries are found (VELMORA_HAVE_GTK).
//
// The view loads only the bridge origin. A document-start script, top frame,
// allowed only on that origin, gives the page window.__VELMORA__ = {token,
// window: true}; navigations elsewhere are refused (http and https links go to
// `open_external`), new windows are refused, every permission request is
// denied, website data lives in `website_data` (0700), and the inspector is
// off unless `developer_extras`.
//
// A close request hides the window, or minimizes it when no tray host is there
// (a hidden window could not be brought back). GTK objects are touched only on
// the main thread: call create, run and the window functions there; post()
// is the one thread-safe entry.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/tray_events.h"

namespace velmora::platform {

inline constexpr std::string_view kNoTrayMessage = "Velmora: no system tray; closing the window will minimize it";

struct DesktopSettings {
  std::string origin;  // "http://127.0.0.1:{port}"; the page is origin + "/"
  std::string token;
  std::filesystem::path website_data;  // created 0700
  std::filesystem::path runtime_dir;   // private folder for the tray icon file (0700)
  std::string title = "Velmora";
  int width = 1260, height = 800;
  int min_width = 960, min_height = 640;
  bool developer_extras = false;
  bool tray = true;
};

struct DesktopCallbacks {
  // An exit signal (SIGINT, SIGTERM, SIGHUP) arrived: an exit request with code 0.
  std::function<void()> exit_signal;
  // A tray menu item was chosen, or the icon asked for the window.
  std::function<void(TrayAction action)> tray_action;
  // An http or https link the view would not load.
  std::function<void(std::string url)> open_external;
};

enum class ResizeEdge { n, s, e, w, ne, nw, se, sw };
// "n" "s" "e" "w" "ne" "nw" "se" "sw"; anything else nothing.
std::optional<ResizeEdge> parse_resize_edge(std::string_view text);

// gtk_init_check: false when there is no display.
bool init_gtk(int* argc, char*** argv);

class GtkDesktop {
 public:
  // Main thread, after init_gtk. Errors come from the window, the view or the tray.
  static Result<std::unique_ptr<GtkDesktop>> create(DesktopSettings settings, DesktopCallbacks callbacks);
  ~GtkDesktop();
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  // Runs `fn` on the main thread from the loop; thread-safe.
  static void post(std::function<void()> fn);

  // --- main thread ---
  // Shows, deiconifies and presents the window.
  void show_main_window();
  // What a close request does: hide, or minimize without a tray host.
  void close_main_window();
  void minimize();
  // True when the window is to be maximized afterwards.
  bool toggle_maximize();
  // Start a move or resize drag from the view's last button press.
  void start_move_drag();
  void start_resize_drag(ResizeEdge edge);
  // Whether a tray host shows the indicator.
  bool has_tray_host() const;
  // Runs the loop (exit signals taken here) until quit().
  void run();
  void quit();

  // The GtkWindow* and WebKitWebView* (tests and diagnostics).
  void* native_window() const;
  void* native_web_view() const;

  struct Impl;

 private:
  explicit GtkDesktop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform
