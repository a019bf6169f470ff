#pragma once
// AppState: what every command and background task of the application shares.
// The first three handles are the application's own state; the rest are the
// services the start-up plugs in (tests stand fakes in). Every member is set
// before the first command runs and not changed afterwards.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/store/store.h"
#include "config/store/telemetry_sink.h"
#include "diagnostics/speed_test/speed_test_state.h"
#include "gateway/server/gateway_server.h"
#include "shell/agent_scan_cache.h"

namespace velmora::shell {

struct Executors;  // shell/executors.h: the runtime and the blocking pool

// The event the page shows when a gateway stop or an agent reconnection failed.
inline constexpr std::string_view kLifecycleErrorEvent = "gateway-lifecycle-error";

// Sends an event to the page: (name, payload). Never throws; a failure is ignored.
using EventEmitter = std::function<void(std::string_view name, const nlohmann::json& payload)>;

// A fresh gateway start for the store's configured port.
using GatewayStarter = std::function<Result<gateway::RunningServer>(std::shared_ptr<config::ConfigStore>)>;

struct AppState {
  std::shared_ptr<diagnostics::SpeedTestState> speed_tests;  // created idle
  std::shared_ptr<config::ConfigStore> store;
  std::shared_ptr<gateway::RuntimeState> runtime;  // created empty

  std::shared_ptr<Executors> executors;
  std::shared_ptr<config::TelemetrySink> telemetry;  // request logs and samples
  GatewayStarter start_gateway;
  // Repairs and reconnects the auto-connect agents (agents::reconnect_agents);
  // called with the RuntimeState lock held, on the blocking pool.
  std::function<Status(config::ConfigStore&)> reconnect_agents;
  // Puts back every agent of a port (agents::restore_all_agents); blocking.
  gateway::RestoreAgents restore_agents;
  gateway::StopOptions stop_options;
  // To the page only; a sender that also wants standard error writes it itself.
  EventEmitter emit;
  // The last agent detection of a Snapshot (created empty with the state).
  std::shared_ptr<AgentScanCache> agent_scans = std::make_shared<AgentScanCache>();
};

}  // namespace velmora::shell
