#pragma once
// The host with a window: the GTK desktop (platform/gtk_desktop.h) showing the
// bridge page, with the tray. Built only with GTK (library velmora_shell_gtk,
// VELMORA_HAVE_GTK). The loop runs on the main thread; exit requests, window
// calls and tray clicks from other threads are posted to it.

#include <memory>

#include "platform/gtk_desktop.h"
#include "shell/host.h"

namespace velmora::shell {

class GtkHost final : public Host {
 public:
  // Main thread. Null when there is no display (gtk_init_check fails); null,
  // with the reason on standard error, when the window or tray cannot be made.
  static std::unique_ptr<Host> create(WindowHostRequest request);
  ~GtkHost() override;

  void show_main_window() override;
  void emit_event(std::string_view name, const nlohmann::json& payload) override;
  void request_exit(int code) override;
  int run(const std::function<bool(int code)>& on_exit_request) override;

  bool has_window() const override { return true; }
  void minimize_window() override;
  void close_window() override;
  void start_window_drag() override;
  void start_window_resize(std::string_view edge) override;
  void toggle_maximize_window(std::function<void(bool maximized)> done) override;
  void query_tray(std::function<void(bool present)> done) override;

 private:
  GtkHost() = default;
  void handle_exit_request(int code);  // main thread

  std::unique_ptr<platform::GtkDesktop> desktop_;
  std::function<void(std::string_view, const nlohmann::json&)> page_events_;
  const std::function<bool(int)>* filter_ = nullptr;  // while run() runs; main thread only
  int exit_code_ = 0;
};

}  // namespace velmora::shell
