/*
 * Gathers the application's state into one Snapshot and writes it as JSON. build_snapshot takes
 * the installed configuration once, has read_blocking do the slow reads on the blocking pool, then
 * takes the runtime lock for the gateway's status and health. It merges these into copies of the
 * configuration's parts, and snapshot_result turns the outcome into a command answer.
 */
#include "shell/snapshot.h"

#include <exception>

#include <boost/asio/awaitable.hpp>

#include "agents/catalog/agent_catalog.h"
#include "common/async_mutex_await.h"
#include "common/await_callback.h"
#include "common/json/writer.h"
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

// What the blocking pool reads for a Snapshot.
struct BlockingReads {
  std::vector<bool> provider_keys;  // by provider, in the document's order
  bool velmora_key = false;
  std::vector<agents::AgentStatus> agents;
  std::optional<std::string> recovery_notice;
};

BlockingReads read_blocking(const AppState& app, const config::AppConfig& config, AgentScan scan) {
  BlockingReads reads;
  std::vector<std::string> accounts;
  accounts.reserve(config.providers.size() + 1);
  for (const config::Provider& provider : config.providers) accounts.push_back(config::provider_account(provider.id));
  // The cloud account goes last so that its answer can be taken off the back. With two providers,
  // stored answers of true, false, true give velmora_key true and provider_keys true, false.
  accounts.emplace_back(config::kCloudAccount);
  std::vector<bool> stored = config::stored_credentials(*app.store, accounts);
  reads.velmora_key = stored.back();
  stored.pop_back();
  reads.provider_keys = std::move(stored);

  AgentScanInputs inputs = AgentScanInputs::of(config);
  std::optional<std::vector<agents::AgentStatus>> known;
  // Any other scan mode skips the lookup and lists the agents afresh, yet its result is still
  // remembered for later reuse.
  if (scan == AgentScan::reuse) known = app.agent_scans->find(inputs);
  if (known) {
    reads.agents = std::move(*known);
  } else {
    // Drawn before the scan and handed back with its result, so the ticket marks when the scan
    // began and not when it ended.
    const std::uint64_t ticket = app.agent_scans->begin_scan();
    reads.agents = agents::list_agents(config);
    app.agent_scans->remember(ticket, std::move(inputs), reads.agents);
  }
  reads.recovery_notice = platform::read_recovery_notice(config.port);
  return reads;
}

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
  // The status is already finished JSON, so it is inserted raw; w.string would turn it into a
  // quoted text.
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
  // Only exceptions from writing the JSON become an error answer. Those from build_snapshot are
  // thrown earlier and pass to whoever awaits snapshot_result.
  try {
    return JsonText(snapshot_json(snapshot));
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

boost::asio::awaitable<Snapshot, boost::asio::any_io_executor> build_snapshot(const AppState& app, AgentScan scan) {
  // The installed document is never changed, so it is read in place.
  std::shared_ptr<const config::AppConfig> current = app.store->lock.snapshot();
  // The shared pointer is captured by value, so the document stays alive during the pool's work
  // even when a newer one is installed, and the merge below uses the same one.
  auto read = [&app, current, scan] { return read_blocking(app, *current, scan); };
  BlockingReads reads = co_await run_blocking(app.executors->blocking, std::move(read));

  Snapshot s;
  {
    // Taken only after the slow reads, and released at the end of this block. stop_gateway holds
    // the same lock until the stop is over, so a snapshot requested meanwhile waits here.
    auto lock = co_await async_lock(app.runtime->mu);
    const auto& server = app.runtime->server;
    s.proxy = gateway::gateway_status(server, current->port);
    // Without a server, or without its health data, s.health keeps its default value.
    if (server && server->health) s.health = routing::health_snapshot(*server->health);
  }
  s.recovery_notice = std::move(reads.recovery_notice);
  s.gateway = current->gateway;
  s.agent_catalogs = current->agent_catalogs;
  s.providers = current->providers;
  for (std::size_t i = 0; i < s.providers.size(); ++i) {
    config::Provider& provider = s.providers[i];
    // Ollama providers count as having a key even when none is stored. Index i fits both lists
    // because they come from the same document in the same order.
    provider.has_api_key = provider.kind == config::ProviderKind::ollama || reads.provider_keys[i];
  }
  s.models = current->models;
  s.routes = current->routes;
  s.policy = current->policy;
  // Has to follow the copy of the policy, which would otherwise overwrite the flag with the
  // document's value.
  s.policy.has_velmora_key = reads.velmora_key;
  s.agents = std::move(reads.agents);
  s.events = current->events;
  s.install_id = current->install_id;
  co_return s;
}

CommandTask snapshot_result(const AppState& app, AgentScan scan) {
  Snapshot snapshot = co_await build_snapshot(app, scan);
  co_return snapshot_response(snapshot);
}

}  // namespace velmora::shell
