/*
 * Runs the gateway start and the agent reconnection as one step under the runtime lock, which
 * stays held across the wait for the blocking pool, so another taker of that lock sees the state
 * before or after both.
 */
#include "shell/autostart.h"

#include <cstdio>

#include "common/async_mutex_await.h"
#include "common/await_callback.h"
#include "shell/executors.h"
#include "shell/gateway_control.h"

namespace velmora::shell {

boost::asio::awaitable<void> autostart_gateway_task(std::shared_ptr<AppState> app) {
  auto lock = co_await async_lock(app->runtime->mu);
  if (app->runtime->server) co_return;
  Result<gateway::RunningServer> started = app->start_gateway(app->store);
  if (!started.ok()) {
    std::fprintf(stderr, "Velmora proxy did not start automatically: %s\n", started.error().full_message().c_str());
    co_return;
  }
  // Stored before the reconnection, so a failure there leaves the gateway running.
  app->runtime->server.emplace(std::move(*started));
  if (!app->reconnect_agents) co_return;
  auto reconnect = [app] { return app->reconnect_agents(*app->store); };
  Status reconnected = co_await run_blocking(app->executors->blocking, std::move(reconnect));
  if (!reconnected.ok()) {
    const std::string& text = reconnected.error().message;
    std::fprintf(stderr, "Velmora agent reconnection: %s\n", text.c_str());
    if (app->emit) app->emit(kLifecycleErrorEvent, text);
  }
}

}  // namespace velmora::shell
