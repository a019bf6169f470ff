// The velmora executable. Handles the watchdog flag before anything else, then
// (until the desktop shell's start-up is built) opens the store in ~/.velmora,
// starts the gateway on the configured port and serves until SIGINT, SIGTERM
// or SIGHUP, which stop it gracefully.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "agent_adapters/restore_all.h"
#include "config/store.h"
#include "platform/data_dir.h"
#include "platform/watchdog.h"
#include "proxy/gateway_server.h"

namespace {

using namespace velmora;

int serve() {
  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals are taken only by the sigwait below.
  sigset_t exit_signals;
  sigemptyset(&exit_signals);
  sigaddset(&exit_signals, SIGINT);
  sigaddset(&exit_signals, SIGTERM);
  sigaddset(&exit_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);

  auto dir = platform::ensure_data_directory();
  if (!dir.ok()) {
    std::fprintf(stderr, "velmora: %s\n", dir.error().full_message().c_str());
    return 1;
  }
  auto store = config::open_store(*dir / "velmora.db");
  if (!store.ok()) {
    std::fprintf(stderr, "velmora: %s\n", store.error().full_message().c_str());
    return 1;
  }

  proxy::RuntimeState runtime;
  proxy::GatewayOptions options;
  // Request logs go nowhere until the store's telemetry writer is wired in here.
  auto started = proxy::start_gateway_server(*store, std::move(options));
  if (!started.ok()) {
    std::fprintf(stderr, "Velmora proxy did not start automatically: %s\n", started.error().message.c_str());
    return 1;
  }
  const std::uint16_t port = started->bound_port;
  {
    std::lock_guard lock(runtime.mu);
    runtime.server.emplace(std::move(*started));
  }
  std::printf("Velmora gateway listening on http://127.0.0.1:%u (data in %s)\n", port, dir->c_str());
  std::fflush(stdout);

  // Every agent is put back before the server stops; when one cannot be, the
  // gateway keeps serving the agents that still point at it.
  for (;;) {
    int signal_number = 0;
    sigwait(&exit_signals, &signal_number);
    std::printf("Stopping the gateway (%s)\n", strsignal(signal_number));
    std::fflush(stdout);
    Status stopped = proxy::stop_gateway_server(runtime, **store, agent_adapters::restore_all_agents);
    if (stopped.ok()) return 0;
    std::fprintf(stderr, "velmora: %s\n", stopped.error().message.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (platform::is_watchdog_invocation(argc, argv)) return 0;
  return serve();
}
