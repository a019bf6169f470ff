#pragma once
// The host without a window: the page is opened in any browser at the printed
// address; SIGINT, SIGTERM and SIGHUP are exit requests; lifecycle errors are
// also written to standard error.

#include <deque>
#include <mutex>
#include <string>

#include "platform/fd.h"
#include "shell/app_state.h"
#include "shell/host.h"

namespace velmora::shell {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread; call it before any
// thread starts so that every thread inherits the mask and only the host's
// loop takes them.
void block_exit_signals();

// "Velmora is running without a window. Open {url} (Ctrl-C quits and restores agents)."
std::string headless_banner(std::string_view url);

class HeadlessHost final : public Host {
 public:
  // `url`: the page's address with the token; `page_events`: where events go.
  HeadlessHost(std::string url, EventEmitter page_events);

  void show_main_window() override {}
  void emit_event(std::string_view name, const nlohmann::json& payload) override;
  void request_exit(int code) override;
  int run(const std::function<bool(int code)>& on_exit_request) override;

 private:
  std::string url_;
  EventEmitter page_events_;
  platform::Fd wake_;  // eventfd
  std::mutex mu_;
  std::deque<int> requests_;  // guarded by mu_
};

}  // namespace velmora::shell
