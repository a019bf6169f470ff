// The velmora executable. Handles the watchdog flag before anything else, then
// (until the desktop shell's start-up is built) opens the store in ~/.velmora,
// takes the instance lock of the configured port, starts the gateway with the
// forwarding pipeline and the telemetry writer, repairs and reconnects the
// agents, and serves until SIGINT, SIGTERM or SIGHUP, which restore every agent
// and stop the gateway gracefully.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "agents/adapters/agent_connection.h"
#include "agents/adapters/restore_all.h"
#include "config/request_logs/request_logs.h"
#include "config/store/store.h"
#include "config/store/telemetry_writer.h"
#include "gateway/pipeline/gemini_endpoint.h"
#include "gateway/pipeline/pipeline.h"
#include "gateway/pipeline/session_map.h"
#include "gateway/server/gateway_server.h"
#include "platform/data_dir.h"
#include "platform/file_limit.h"
#include "platform/instance_lock.h"
#include "platform/watchdog.h"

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
  platform::raise_open_file_limit();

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

  // One gateway per port: a second instance (or one still recovering) stops here.
  const std::uint16_t configured_port = config::read_config(**store).port;
  auto instance_lock = platform::acquire_instance_lock(configured_port);
  if (!instance_lock.ok()) {
    // Users see the refusal itself, not the lock call's errno text under it.
    std::fprintf(stderr, "velmora: %s\n", instance_lock.error().message.c_str());
    return 1;
  }

  auto writer = std::make_shared<config::TelemetryWriter>(*store);
  gateway::PipelineServices services;
  services.recent_logs = [](const config::ConfigStore& s) { return config::list_recent_request_logs(s); };

  gateway::RuntimeState runtime;
  gateway::GatewayOptions options;
  options.telemetry = writer;
  options.forward = gateway::make_forwarder(std::move(services));
  options.gemini = gateway::handle_gemini_operation;
  options.new_session_map = [] { return std::make_shared<gateway::SessionMap>(); };
  auto started = gateway::start_gateway_server(*store, std::move(options));
  if (!started.ok()) {
    std::fprintf(stderr, "Velmora proxy did not start automatically: %s\n", started.error().message.c_str());
    return 1;
  }
  const std::uint16_t port = started->bound_port;
  {
    std::lock_guard lock(runtime.mu);
    runtime.server.emplace(std::move(*started));
    // Agents left pointing at the gateway by a crash are repaired, then every
    // auto-connect agent is connected again.
    if (Status reconnected = agents::reconnect_agents(**store); !reconnected.ok()) {
      std::fprintf(stderr, "%s\n", reconnected.error().full_message().c_str());
    }
  }
  std::printf("Velmora gateway listening on http://127.0.0.1:%u (data in %s)\n", port, dir->c_str());
  std::fflush(stdout);

  // The first exit signal restores every agent, then stops; when the restore
  // fails the gateway keeps serving (the agents still point at it), and a second
  // signal stops it without restoring.
  gateway::RestoreAgents restore = agents::restore_all_agents;
  for (;;) {
    int signal_number = 0;
    sigwait(&exit_signals, &signal_number);
    std::printf("Stopping the gateway (%s)\n", strsignal(signal_number));
    std::fflush(stdout);
    Status stopped = gateway::stop_gateway_server(runtime, **store, restore);
    if (stopped.ok()) break;
    std::fprintf(stderr,
                 "velmora: %s\nThe gateway keeps running; send the signal again to stop it without restoring.\n",
                 stopped.error().full_message().c_str());
    restore = nullptr;
  }
  writer->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (platform::is_watchdog_invocation(argc, argv)) return 0;
  return serve();
}
