#include "shell/gateway_control.h"

#include "common/async_mutex_await.h"
#include "common/await_callback.h"
#include "shell/executors.h"

namespace velmora::shell {

boost::asio::awaitable<Status> stop_gateway(const AppState& app) {
  auto lock = co_await async_lock(app.runtime->mu);
  auto stop = [&app] {
    return gateway::stop_held_gateway_server(app.runtime->server, *app.store, app.restore_agents, app.stop_options);
  };
  co_return co_await run_blocking(app.executors->blocking, std::move(stop));
}

boost::asio::awaitable<Status> start_fresh_gateway(const AppState& app) {
  // A start binds and spawns the server's threads: quick, and its handle is
  // move-only, so it runs here rather than on the pool.
  Result<gateway::RunningServer> started = app.start_gateway(app.store);
  if (!started.ok()) co_return std::move(started).error();
  // A dead server's threads have ended: dropping it waits for nothing.
  auto& slot = app.runtime->server;
  slot.reset();
  slot.emplace(std::move(*started));
  slot->paused->store(false, std::memory_order_release);
  if (!app.reconnect_agents) co_return ok_status();
  auto reconnect = [&app] { return app.reconnect_agents(*app.store); };
  co_return co_await run_blocking(app.executors->blocking, std::move(reconnect));
}

}  // namespace velmora::shell
