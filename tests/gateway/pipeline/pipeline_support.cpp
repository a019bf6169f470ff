/*
 * Drives requests through the forwarding pipeline in process, or starts a whole gateway server
 * over it. The rig's constructor fills the `state` and `services` that every `send` then shares,
 * so sessions, health and key lookups carry over between requests. `send` opens a record, blocks
 * until the coroutine `run` has collected the reply, and leaves the record behind for `last_log`.
 */
#include "pipeline_support.h"

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "gateway/pipeline/session_map.h"
#include "gateway/server/request_intake.h"
#include "http/http_client.h"
#include "support/run_async_support.h"

namespace velmora::gateway::pipeline_testing {

PipelineRig::PipelineRig(config::AppConfig config) {
  config.gateway.response_timeout_seconds = 5;
  config.gateway.stream_idle_seconds = 5;
  // A fresh install id per rig: round-robin counters are process-wide.
  static int rigs = 0;
  // Must run while a test is active, since current_test_info() is null otherwise. The counter
  // keeps two rigs in one test apart, as in "Name#1" and "Name#2".
  config.install_id =
      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "#" + std::to_string(++rigs);
  store = std::make_shared<config::ConfigStore>("/nonexistent/velmora.db", config);
  sink = std::make_shared<velmora::test_support::FakeSink>(std::chrono::milliseconds(0), config);
  http::ClientOptions options;
  options.proxy_mode = http::ProxyMode::direct;
  state.config = store;
  state.client = http::HttpClient::create(options).value();
  state.sessions = std::make_shared<SessionMap>();
  state.health = routing::new_health_registry();
  state.telemetry = sink;
  services.blocking = std::make_shared<boost::asio::thread_pool>(2);
  // Captures `this`, so a copied or moved rig would still use the first one's maps. The count goes
  // up before the search, so reads of an absent key count too.
  services.credential = [this](const config::ConfigStore&, std::string_view account) -> std::optional<std::string> {
    ++lookups[std::string(account)];
    const auto it = keys.find(std::string(account));
    if (it == keys.end()) return std::nullopt;
    return it->second;
  };
}

// Edits a private copy, so if `change` throws, the store keeps its old configuration.
void PipelineRig::change_config(const std::function<void(config::AppConfig&)>& change) {
  config::AppConfig next = config::read_config(*store);
  change(next);
  store->lock.begin_write().install(std::move(next));
}

Outcome PipelineRig::send(std::string endpoint, json body, http::Headers headers) {
  // Has to come before the next line, which moves from all three arguments.
  last_record = begin_request_record(endpoint, headers, body);
  return velmora::test_support::run_async(run(std::move(endpoint), std::move(body), std::move(headers), last_record));
}

config::RequestLog PipelineRig::last_log() {
  return last_record->read([](const RecordState& s) { return s.log; });
}

// Takes its arguments by value so that the coroutine frame owns them: forward_with_retries works
// on them across suspensions.
boost::asio::awaitable<Outcome> PipelineRig::run(std::string endpoint, json body, http::Headers headers,
                                                 RecordHandle record) {
  Response response = co_await forward_with_retries(headers, body, state, endpoint, record, services);
  Outcome out{response.status, response.headers, {}, std::nullopt};
  if (response.body) {
    for (;;) {
      Result<std::optional<std::string>> item = co_await response.body->next();
      if (!item.ok()) {
        out.body_error = item.error();
        break;
      }
      // An empty optional ends the body, while an empty string is just a chunk that adds nothing.
      // After an error, the bytes gathered so far stay in `out.body` beside `body_error`.
      if (!item->has_value()) break;
      out.body += **item;
    }
  }
  co_return out;
}

Result<RunningServer> start_pipeline_gateway(std::shared_ptr<config::ConfigStore> store,
                                             std::shared_ptr<config::TelemetrySink> sink) {
  PipelineServices services;
  services.credential = [](const config::ConfigStore&, std::string_view account) -> std::optional<std::string> {
    // "provider:acme" yields "sk-acme"; an account without the prefix has no key. substr clamps,
    // so a shorter account is simply unequal.
    constexpr std::string_view kPrefix = "provider:";
    if (account.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    return "sk-" + std::string(account.substr(kPrefix.size()));
  };
  GatewayOptions options;
  options.telemetry = std::move(sink);
  options.forward = make_forwarder(std::move(services));
  options.new_session_map = [] { return std::make_shared<SessionMap>(); };
  options.threads = 2;
  return start_gateway_server(std::move(store), std::move(options));
}

}  // namespace velmora::gateway::pipeline_testing
