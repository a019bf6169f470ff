#include "shell/snapshot.h"

#include <exception>

#include <boost/asio/awaitable.hpp>

#include "agents/catalog/agent_catalog.h"
#include "common/async_mutex_await.h"
#include "common/await_callback.h"
#include "common/json_writer.h"
#include "config/store/credentials.h"
#include "platform/instance_lock.h"
#include "shell/app_state.h"
#include "shell/executors.h"

namespace velmora::shell {
namespace {

template <class T>
void write_list(json::Writer& w, const std::vector<T>& items) {
  w.begin_array();
  for (const T& item : items) write_json(w, item);
  w.end_array();
}

bool has_key(const config::ConfigStore& store, std::string_view account) {
  std::optional<std::string> key = config::get_credential(store, account);
  return key && !key->empty();
}

// Steps that read the database: the configuration and its recomputed flags.
config::AppConfig read_config_with_keys(const config::ConfigStore& store) {
  config::AppConfig config = config::read_config(store);
  for (config::Provider& provider : config.providers) {
    provider.has_api_key =
        provider.kind == config::ProviderKind::ollama || has_key(store, config::provider_account(provider.id));
  }
  config.policy.has_velmora_key = has_key(store, config::kCloudAccount);
  return config;
}

struct FileReads {
  std::vector<agents::AgentStatus> agents;
  std::optional<std::string> recovery_notice;
};

}  // namespace

std::string snapshot_json(const Snapshot& s) {
  std::string out;
  json::Writer w(out, json::FloatForm::dumped);
  w.begin_object();
  w.key("recovery_notice");
  if (s.recovery_notice) {
    w.string(*s.recovery_notice);
  } else {
    w.null();
  }
  w.key("gateway");
  write_json(w, s.gateway);
  w.key("health");
  write_json(w, s.health);
  w.key("agent_catalogs");
  w.begin_object();
  for (const auto& [agent, entries] : s.agent_catalogs) {
    w.key(agent);
    write_list(w, entries);
  }
  w.end_object();
  w.key("providers");
  write_list(w, s.providers);
  w.key("models");
  write_list(w, s.models);
  w.key("routes");
  write_list(w, s.routes);
  w.key("policy");
  write_json(w, s.policy);
  w.key("proxy");
  w.raw(gateway::gateway_status_json(s.proxy));
  w.key("agents");
  w.begin_array();
  for (const agents::AgentStatus& agent : s.agents) agents::write_json(w, agent);
  w.end_array();
  w.key("events");
  write_list(w, s.events);
  w.key("install_id");
  w.string(s.install_id);
  w.end_object();
  return out;
}

CommandAnswer snapshot_response(const Snapshot& snapshot) {
  try {
    return JsonText(snapshot_json(snapshot));
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

boost::asio::awaitable<Snapshot, boost::asio::any_io_executor> build_snapshot(const AppState& app) {
  const auto& store = app.store;
  auto read_store = [store] { return read_config_with_keys(*store); };
  config::AppConfig config = co_await run_blocking(app.executors->blocking, std::move(read_store));

  gateway::GatewayStatus proxy;
  {
    auto lock = co_await async_lock(app.runtime->mu);
    proxy = gateway::gateway_status(app.runtime->server, config.port);
  }
  {
    // A second look, as a stop between the two is reported running, not paused.
    auto lock = co_await async_lock(app.runtime->mu);
    proxy.paused = proxy.running && gateway::gateway_status(app.runtime->server, config.port).paused;
  }

  auto read_files = [&config] {
    FileReads reads;
    reads.agents = agents::list_agents(config);
    reads.recovery_notice = platform::read_recovery_notice(config.port);
    return reads;
  };
  FileReads reads = co_await run_blocking(app.executors->blocking, std::move(read_files));

  Snapshot s;
  {
    auto lock = co_await async_lock(app.runtime->mu);
    const auto& server = app.runtime->server;
    if (server && server->health) s.health = routing::health_snapshot(*server->health);
  }
  s.recovery_notice = std::move(reads.recovery_notice);
  s.gateway = config.gateway;
  s.agent_catalogs = std::move(config.agent_catalogs);
  s.providers = std::move(config.providers);
  s.models = std::move(config.models);
  s.routes = std::move(config.routes);
  s.policy = std::move(config.policy);
  s.proxy = proxy;
  s.agents = std::move(reads.agents);
  s.events = std::move(config.events);
  s.install_id = std::move(config.install_id);
  co_return s;
}

CommandTask snapshot_result(const AppState& app) {
  Snapshot snapshot = co_await build_snapshot(app);
  co_return snapshot_response(snapshot);
}

}  // namespace velmora::shell
