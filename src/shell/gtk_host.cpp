/*
 * Shows the application in a GTK desktop and turns its signals, tray clicks and outside calls into
 * work on the main loop. Window calls and request_exit are wrapped in GtkDesktop::post, while the
 * exit signal and tray callbacks call into the host directly. Exit requests meet in
 * handle_exit_request, which asks the filter lent by run; an accepted code is stored, the loop
 * quits and run returns it.
 */
#include "shell/gtk_host.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/opener.h"

namespace velmora::shell {
namespace {

// The tray icon's private folder: the session's runtime folder when there is
// one, else beside the data. One per gateway port, so two instances never
// write the same file.
std::filesystem::path tray_folder(const WindowHostRequest& request) {
  const std::string name = "velmora-tray-" + std::to_string(request.gateway_port);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute path is taken: /run/user/1000 with port 8080 gives
  // /run/user/1000/velmora-tray-8080. An unset, empty or relative value falls back to the data
  // folder.
  if (runtime != nullptr && *runtime == '/') return std::filesystem::path(runtime) / name;
  return request.data_dir / name;
}

}  // namespace

std::unique_ptr<Host> GtkHost::create(WindowHostRequest request) {
  if (!platform::init_gtk(nullptr, nullptr)) return nullptr;
  std::unique_ptr<GtkHost> host(new GtkHost());
  host->page_events_ = std::move(request.page_events);
  // The callbacks keep this plain pointer. It stays valid when the unique_ptr is returned, since
  // that moves ownership and not the object.
  GtkHost* self = host.get();

  platform::DesktopSettings settings;
  settings.origin = request.origin;
  settings.token = request.token;
  settings.website_data = request.data_dir / "webview";
  settings.runtime_dir = tray_folder(request);
#ifndef NDEBUG
  settings.developer_extras = true;
#endif

  platform::DesktopCallbacks callbacks;
  callbacks.exit_signal = [self] { self->handle_exit_request(0); };
  callbacks.tray_action = [self](platform::TrayAction action) {
    if (action == platform::TrayAction::show_window) self->desktop_->show_main_window();
    // The safe quit starts from the exit filter, like any other quit.
    if (action == platform::TrayAction::safe_quit) self->handle_exit_request(0);
  };
  callbacks.open_external = [](std::string url) {
    // The browser may take a while to start; the loop does not wait for it.
    std::thread([url = std::move(url)] { (void)platform::open_url(url); }).detach();
  };
  auto desktop = platform::GtkDesktop::create(std::move(settings), std::move(callbacks));
  if (!desktop.ok()) {
    std::fprintf(stderr, "Velmora: the window could not be opened: %s\n", desktop.error().full_message().c_str());
    return nullptr;
  }
  host->desktop_ = std::move(*desktop);
  return host;
}

GtkHost::~GtkHost() = default;

void GtkHost::show_main_window() {
  platform::GtkDesktop::post([this] { desktop_->show_main_window(); });
}

void GtkHost::emit_event(std::string_view name, const nlohmann::json& payload) {
  try {
    // Runs on the caller's thread, unlike the window calls, which are posted. With no function set
    // the event is dropped.
    if (page_events_) page_events_(name, payload);
  } catch (...) {
    // The page misses this event; the application goes on.
  }
}

void GtkHost::request_exit(int code) {
  platform::GtkDesktop::post([this, code] { handle_exit_request(code); });
}

void GtkHost::handle_exit_request(int code) {
  // The filter is null outside run, and the request is then ignored. A refusal changes nothing, so
  // the loop keeps running and a later request is put to the filter again.
  if (filter_ == nullptr || !(*filter_)(code)) return;
  exit_code_ = code;
  desktop_->quit();
}

int GtkHost::run(const std::function<bool(int code)>& on_exit_request) {
  // Borrows the caller's function by address, which holds because run does not return before the
  // loop ends. It is cleared afterwards so that no dangling pointer remains.
  filter_ = &on_exit_request;
  desktop_->run();
  filter_ = nullptr;
  return exit_code_;
}

void GtkHost::minimize_window() {
  platform::GtkDesktop::post([this] { desktop_->minimize(); });
}

void GtkHost::close_window() {
  platform::GtkDesktop::post([this] { desktop_->close_main_window(); });
}

void GtkHost::start_window_drag() {
  platform::GtkDesktop::post([this] { desktop_->start_move_drag(); });
}

void GtkHost::start_window_resize(std::string_view edge) {
  const std::optional<platform::ResizeEdge> parsed = platform::parse_resize_edge(edge);
  if (!parsed) return;
  platform::GtkDesktop::post([this, e = *parsed] { desktop_->start_resize_drag(e); });
}

void GtkHost::toggle_maximize_window(std::function<void(bool maximized)> done) {
  // The answer comes later, from the posted call, so the caller must not wait for it on the main
  // thread: the loop could not reach the call.
  platform::GtkDesktop::post([this, done = std::move(done)] { done(desktop_->toggle_maximize()); });
}

void GtkHost::query_tray(std::function<void(bool present)> done) {
  platform::GtkDesktop::post([this, done = std::move(done)] { done(desktop_->has_tray_host()); });
}

}  // namespace velmora::shell
