// connect_agent, restore_agent, detect_agents, open_agent_config,
// launch_agent, save_custom_agent, test_custom_agent: the commands of the
// agents page.
//
// Locks: the RuntimeState lock before the agent-configuration lock, both
// released (in the reverse order) before the snapshot is built. The
// agent-configuration lock is a file lock that another instance may hold
// through a long restore: it is tried on a timer, never waited for on a
// thread nor with the RuntimeState lock held. File, database and process work
// runs on the blocking pool.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/adapters/agent_connection.h"
#include "agents/adapters/builtin_restore.h"
#include "agents/adapters/connect_selection.h"
#include "agents/catalog/agent_catalog.h"
#include "agents/catalog/custom_agent_save.h"
#include "agents/custom/custom_agents.h"
#include "agents/ownership/ownership_record.h"
#include "common/async_mutex_await.h"
#include "common/await_callback.h"
#include "config/store/config_changes.h"
#include "platform/data_dir.h"
#include "platform/instance_lock.h"
#include "platform/opener.h"
#include "shell/agent_test_run.h"
#include "shell/app_state.h"
#include "shell/command_handlers.h"
#include "shell/command_steps.h"
#include "shell/commands.h"
#include "shell/executors.h"
#include "shell/snapshot.h"

namespace velmora::shell {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kAgentDisconnected = "Agent disconnected; configuration update skipped.";
constexpr std::string_view kNotConnectedHere = "This agent is not connected to this gateway instance";
constexpr std::string_view kUnknownAgent = "Unknown agent";
constexpr std::string_view kConfigUnavailable = "Configuration file is unavailable";
constexpr std::string_view kConfigNotYetCreated = "Configuration file does not exist yet";
constexpr std::string_view kCannotLocateHome = "Cannot locate home directory";

using detail::blocking_step;
using detail::shown;

Result<fs::path> home_or_error() {
  Result<fs::path> home = platform::home_directory();
  if (!home.ok()) return Error(std::string(kCannotLocateHome));
  return home;
}

// The agent-configuration lock, tried again every few milliseconds (backing
// off to 50 ms) while another operation or instance holds it.
asio::awaitable<Result<platform::FileLock>> lock_agent_configs_async(fs::path home) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  std::chrono::milliseconds pause{2};
  for (;;) {
    Result<std::optional<platform::FileLock>> tried = platform::try_lock_agent_configs(home);
    if (!tried.ok()) co_return std::move(tried).error();
    if (tried->has_value()) co_return std::move(**tried);
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// The two locks of a connect or restore. The agent-configuration lock is only
// tried with the RuntimeState lock held (the lock order) and waited for with
// it let go, so the snapshot, the gateway commands and the quit are not held
// up while another program keeps the file locked.
struct AgentChangeLocks {
  std::unique_lock<AsyncMutex> runtime;
  platform::FileLock agent;  // declared last: released first
};

asio::awaitable<Result<AgentChangeLocks>> lock_for_agent_change(const AppState& app, fs::path home) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  std::chrono::milliseconds pause{2};
  for (;;) {
    {
      std::unique_lock<AsyncMutex> runtime = co_await async_lock(app.runtime->mu);
      Result<std::optional<platform::FileLock>> tried = platform::try_lock_agent_configs(home);
      if (!tried.ok()) co_return std::move(tried).error();
      if (tried->has_value()) co_return AgentChangeLocks{std::move(runtime), std::move(**tried)};
    }
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

const config::CustomAgent* find_custom_agent(const config::AppConfig& config, const std::string& id) {
  const auto it = std::find_if(config.custom_agents.begin(), config.custom_agents.end(),
                               [&](const config::CustomAgent& agent) { return agent.id == id; });
  return it == config.custom_agents.end() ? nullptr : &*it;
}

JsonText agent_list_json(const std::vector<agents::AgentStatus>& list) {
  JsonText out;
  out.append("[");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.append(",");
    out.append(agents::agent_status_to_json(list[i]));
  }
  out.append("]");
  return out;
}

// --- connect_agent ---

struct ConnectRequest {
  std::string id;
  std::string route_id;
  bool only_connected = false;
  std::shared_ptr<const config::AppConfig> config;  // read before any lock
  std::vector<config::Entry> catalog;
};

// Steps after the locks and the gateway: the connected check of a refresh,
// the agent's files, then the configuration. Blocking.
Status connect_locked(config::ConfigStore& store, const ConnectRequest& request) {
  if (request.only_connected) {
    const std::shared_ptr<const config::AppConfig> fresh = store.lock.snapshot();
    const auto auto_connect = fresh->agent_auto_connect.find(request.id);
    if (auto_connect != fresh->agent_auto_connect.end() && !auto_connect->second) {
      return Error(std::string(kAgentDisconnected));
    }
    const std::vector<agents::AgentStatus> listed = agents::list_agents(*fresh);
    const bool connected = std::any_of(listed.begin(), listed.end(), [&](const agents::AgentStatus& status) {
      return status.id == request.id && status.connected;
    });
    if (!connected) return Error(std::string(kAgentDisconnected));
  }
  RETURN_IF_ERROR(agents::connect_agent_config(request.config->custom_agents, request.id, request.config->port,
                                               request.route_id, request.catalog));
  return config::commit_agent_connection(store, request.id, request.route_id, request.catalog);
}

}  // namespace

CommandTask handlers::connect_agent(CommandContext& context, const ConnectAgentArgs& args) {
  const AppState& app = *context.app;
  ConnectRequest request;
  request.id = args.id;
  request.route_id = args.route_id;
  request.only_connected = args.only_connected.value_or(false);
  request.config = app.store->lock.snapshot();
  Result<std::vector<config::Entry>> catalog =
      agents::connect_catalog(*request.config, request.route_id, args.route_ids);
  if (!catalog.ok()) co_return shown(catalog.error());
  request.catalog = std::move(*catalog);

  Status connected;
  {
    Result<fs::path> home = home_or_error();
    if (!home.ok()) co_return shown(home.error());
    Result<AgentChangeLocks> locks = co_await lock_for_agent_change(app, *home);
    if (!locks.ok()) co_return shown(locks.error());
    if (!request.only_connected) {
      auto& slot = app.runtime->server;
      if (!slot || slot->task.finished()) {
        // A paused gateway counts as running and stays paused; no other agent
        // is reconnected for a start made here.
        Result<gateway::RunningServer> started = app.start_gateway(app.store);
        if (!started.ok()) co_return shown(started.error());
        slot.reset();
        slot.emplace(std::move(*started));
      }
    }
    auto job = [&app, &request] { return connect_locked(*app.store, request); };
    connected = co_await blocking_step(app, std::move(job));
    // The agent-configuration lock goes first, then the RuntimeState lock.
  }
  if (!connected.ok()) co_return shown(connected.error());
  co_return co_await snapshot_result(app);
}

// --- restore_agent ---

namespace {

// Under both locks: whether the agent is this gateway's, its last selection
// remembered, its files put back, auto-connect off. Blocking.
Status restore_locked(config::ConfigStore& store, const std::string& id, const fs::path& home) {
  const std::shared_ptr<const config::AppConfig> snapshot = store.lock.snapshot();
  const config::AppConfig& config = *snapshot;
  const std::uint16_t port = config.port;
  const config::CustomAgent* custom = find_custom_agent(config, id);
  const bool injected = custom != nullptr && custom->injection.has_value();
  bool connected = false;
  if (injected) {
    Result<fs::path> path = agents::resolve_custom_agent_config_path(*custom->injection, home);
    connected = path.ok() && agents::record_names_port(*path, port);
  } else {
    ASSIGN_OR_RETURN(connected, agents::is_agent_connected_for_restore(id, port));
  }
  if (!connected) return Error(std::string(kNotConnectedHere));

  // Saved before any file changes, so the next connect offers what the agent
  // used last, also when the restore below fails.
  const std::vector<agents::AgentStatus> listed = agents::list_agents(config);
  const auto record =
      std::find_if(listed.begin(), listed.end(), [&](const agents::AgentStatus& status) { return status.id == id; });
  if (record != listed.end() && record->route_id) {
    RETURN_IF_ERROR(config::commit_agent_selection_restore(store, id, *record->route_id));
  }
  if (injected) {
    RETURN_IF_ERROR(agents::restore_custom_agent(*custom->injection, home, port));
  } else {
    RETURN_IF_ERROR(agents::restore_agent_config(id, port));
  }
  return config::commit_agent_auto_connect_restore(store, id);
}

}  // namespace

CommandTask handlers::restore_agent(CommandContext& context, const IdArgs& args) {
  const AppState& app = *context.app;
  const std::string id = args.id;
  Status restored;
  {
    Result<fs::path> home = home_or_error();
    if (!home.ok()) co_return shown(home.error());
    Result<AgentChangeLocks> locks = co_await lock_for_agent_change(app, *home);
    if (!locks.ok()) co_return shown(locks.error());
    auto job = [&app, &id, home = *home] { return restore_locked(*app.store, id, home); };
    restored = co_await blocking_step(app, std::move(job));
  }
  if (!restored.ok()) co_return shown(restored.error());
  co_return co_await snapshot_result(app);
}

// --- detect_agents, open_agent_config, launch_agent ---

CommandTask handlers::detect_agents(CommandContext& context, const NoArgs&) {
  const AppState& app = *context.app;
  auto job = [config = app.store->lock.snapshot()]() -> Result<std::vector<agents::AgentStatus>> {
    return agents::list_agents(*config);
  };
  Result<std::vector<agents::AgentStatus>> listed = co_await blocking_step(app, std::move(job));
  if (!listed.ok()) co_return shown(listed.error());
  co_return agent_list_json(*listed);
}

namespace {

Status open_config_file(config::ConfigStore& store, const std::string& id, std::uint64_t index) {
  const std::shared_ptr<const config::AppConfig> config = store.lock.snapshot();
  const std::vector<agents::AgentStatus> known = agents::describe_agents(config->custom_agents);
  if (std::none_of(known.begin(), known.end(), [&](const agents::AgentStatus& status) { return status.id == id; })) {
    return Error(std::string(kUnknownAgent));
  }
  std::vector<fs::path> files;
  const config::CustomAgent* custom = find_custom_agent(*config, id);
  if (custom != nullptr && custom->injection) {
    ASSIGN_OR_RETURN(const fs::path home, home_or_error());
    ASSIGN_OR_RETURN(fs::path path, agents::resolve_custom_agent_config_path(*custom->injection, home));
    files.push_back(std::move(path));
  } else {
    files = agents::agent_config_paths(id);
  }
  if (index >= files.size()) return Error(std::string(kConfigUnavailable));
  const fs::path& file = files[index];
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return Error(std::string(kConfigNotYetCreated));
  // A database is shown in the file manager rather than opened.
  if (file.extension() == ".db") return platform::reveal_path(file);
  return platform::open_path(file);
}

}  // namespace

CommandTask handlers::open_agent_config(CommandContext& context, const OpenAgentConfigArgs& args) {
  const AppState& app = *context.app;
  auto job = [&app, id = args.id, index = args.index] { return open_config_file(*app.store, id, index); };
  Status opened = co_await blocking_step(app, std::move(job));
  if (!opened.ok()) co_return shown(opened.error());
  co_return detail::null_answer();
}

CommandTask handlers::launch_agent(CommandContext& context, const IdArgs& args) {
  const AppState& app = *context.app;
  auto job = [config = app.store->lock.snapshot(), id = args.id] {
    return agents::launch_agent_in_terminal(config->custom_agents, id);
  };
  Status launched = co_await blocking_step(app, std::move(job));
  if (!launched.ok()) co_return shown(launched.error());
  co_return detail::null_answer();
}

// --- save_custom_agent, test_custom_agent ---

CommandTask handlers::save_custom_agent(CommandContext& context, const CustomAgentArgs& args) {
  const AppState& app = *context.app;
  Result<fs::path> home = home_or_error();
  if (!home.ok()) co_return shown(home.error());
  auto prepare = [agent = args.agent, home = *home] { return agents::prepare_custom_agent_save(agent, home); };
  Result<config::CustomAgent> agent = co_await blocking_step(app, std::move(prepare));
  if (!agent.ok()) co_return shown(agent.error());
  Status saved;
  {
    Result<platform::FileLock> agent_lock = co_await lock_agent_configs_async(*home);
    if (!agent_lock.ok()) co_return shown(agent_lock.error());
    auto job = [&app, &agent, home = *home]() -> Status {
      RETURN_IF_ERROR(agents::check_custom_agent_save(*app.store->lock.snapshot(), *agent, home));
      return config::commit_custom_agent_save(*app.store, *agent);
    };
    saved = co_await blocking_step(app, std::move(job));
  }
  if (!saved.ok()) co_return shown(saved.error());
  co_return co_await snapshot_result(app);
}

CommandTask handlers::test_custom_agent(CommandContext& context, const CustomAgentArgs& args) {
  Result<std::string> answer = co_await run_custom_agent_test(args.agent, context.app->executors->blocking);
  if (!answer.ok()) co_return shown(answer.error());
  co_return detail::value_answer(nlohmann::ordered_json(*answer));
}

}  // namespace velmora::shell
