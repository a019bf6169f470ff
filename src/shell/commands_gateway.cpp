// start_proxy, pause_proxy, stop_proxy, get_gateway_health,
// reset_gateway_health: the commands that control the running gateway.

#include <algorithm>

#include <boost/asio/awaitable.hpp>

#include "common/async_mutex_await.h"
#include "routing/health/health_registry.h"
#include "shell/app_state.h"
#include "shell/command_handlers.h"
#include "shell/commands.h"
#include "shell/gateway_control.h"
#include "shell/snapshot.h"

namespace velmora::shell {
namespace {

// A server whose task has finished can still sit in the optional, so presence alone does not mean
// running. The callers here hold the runtime mutex both while asking and while acting on the
// answer.
bool alive(const std::optional<gateway::RunningServer>& server) {
  return server && !server->task.finished();
}

}  // namespace

CommandTask handlers::start_proxy(CommandContext& context, const NoArgs&) {
  const AppState& app = *context.app;
  {
    auto lock = co_await async_lock(app.runtime->mu);
    if (alive(app.runtime->server)) {
      // Resume; a running gateway's agents are connected already.
      app.runtime->server->paused->store(false, std::memory_order_release);
    } else {
      // Started while the mutex is held, so a second start waits and then finds this gateway alive
      // instead of starting another. A failure answers its message without a Snapshot.
      Status started = co_await start_fresh_gateway(app);
      if (!started.ok()) co_return make_error(started.error().message);
    }
  }
  co_return co_await snapshot_result(app);
}

CommandTask handlers::pause_proxy(CommandContext& context, const NoArgs&) {
  const AppState& app = *context.app;
  {
    auto lock = co_await async_lock(app.runtime->mu);
    if (!alive(app.runtime->server)) co_return make_error(std::string(kStartBeforePausing));
    // Only the flag changes and the task keeps running, so a later start_proxy takes its resume
    // branch. Pausing twice just stores true again.
    app.runtime->server->paused->store(true, std::memory_order_release);
  }
  co_return co_await snapshot_result(app);
}

CommandTask handlers::stop_proxy(CommandContext& context, const NoArgs&) {
  const AppState& app = *context.app;
  Status stopped = co_await stop_gateway(app);
  if (!stopped.ok()) co_return make_error(stopped.error().message);
  co_return co_await snapshot_result(app);
}

CommandTask handlers::get_gateway_health(CommandContext& context, const NoArgs&) {
  const AppState& app = *context.app;
  std::vector<routing::HealthView> views;
  {
    auto lock = co_await async_lock(app.runtime->mu);
    const auto& server = app.runtime->server;
    // Tests presence rather than alive(), so the health of a finished server is still shown.
    // Without a server the answer is an empty list.
    if (server && server->health) views = routing::health_snapshot(*server->health);
  }
  // Sorts the local copy after the mutex is released. Entries with equal model_id keep the order
  // the registry gave them.
  std::stable_sort(views.begin(), views.end(),
                   [](const routing::HealthView& a, const routing::HealthView& b) { return a.model_id < b.model_id; });
  co_return JsonText(routing::health_views_to_json(views));
}

CommandTask handlers::reset_gateway_health(CommandContext& context, const ResetHealthArgs& args) {
  const AppState& app = *context.app;
  {
    auto lock = co_await async_lock(app.runtime->mu);
    const auto& server = app.runtime->server;
    if (server && server->health) {
      // Without a model_id the health of every model is reset. With no server there is nothing to
      // reset, and the command still answers a Snapshot.
      if (args.model_id) {
        routing::reset_model_health(*server->health, *args.model_id);
      } else {
        routing::reset_all_health(*server->health);
      }
    }
  }
  co_return co_await snapshot_result(app);
}

}  // namespace velmora::shell
