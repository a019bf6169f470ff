#pragma once
// A forwarding pipeline against the scripted loopback upstream: providers whose
// base URLs point at one MockUpstream under different paths, an in-memory
// configuration store, fake credentials and the fake telemetry sink. `send`
// runs one request through forward_with_retries and drains the reply body.

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "gateway/pipeline/pipeline.h"
#include "gateway/pipeline/session_map.h"
#include "gateway/server/gateway_server.h"
#include "gateway/server/request_intake.h"
#include "http/http_client.h"
#include "support/fake_sink_support.h"
#include "support/mock_upstream.h"
#include "support/router_fixtures_support.h"
#include "support/run_async_support.h"

namespace velmora::gateway::pipeline_testing {

using nlohmann::json;

// The bytes of tests/fixtures/<path>.
inline std::string fixture(const std::string& path) {
  const char* root = std::getenv("VELMORA_FIXTURES");
  std::ifstream in(std::string(root ? root : "tests/fixtures") + "/" + path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline config::Provider upstream_provider(std::string id, const velmora::test_support::MockUpstream& mock,
                                          config::ProviderKind kind = config::ProviderKind::openai_compatible) {
  config::Provider p = routing::test_support::provider(id);
  p.name = "Provider " + id;
  p.kind = kind;
  p.base_url = mock.url("/" + id);
  return p;
}

inline config::Model upstream_model(std::string id, std::string provider_id, std::string api_type = "") {
  config::Model m = routing::test_support::model(id, std::move(provider_id), "up-" + id);
  m.api_type = std::move(api_type);
  return m;
}

struct Outcome {
  int status = 0;
  http::Headers headers;
  std::string body;
  std::optional<Error> body_error;

  const std::string* header(std::string_view name) const { return http::find_header(headers, name); }
  json body_json() const { return json::parse(body, nullptr, false); }
};

class PipelineRig {
 public:
  explicit PipelineRig(config::AppConfig config) {
    config.gateway.response_timeout_seconds = 5;
    config.gateway.stream_idle_seconds = 5;
    // A fresh install id per rig: round-robin counters are process-wide.
    static int rigs = 0;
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
    services.credential = [this](const config::ConfigStore&, std::string_view account) -> std::optional<std::string> {
      ++lookups[std::string(account)];
      const auto it = keys.find(std::string(account));
      if (it == keys.end()) return std::nullopt;
      return it->second;
    };
  }

  // Installs a changed configuration in memory (the store has no database).
  void change_config(const std::function<void(config::AppConfig&)>& change) {
    config::AppConfig next = config::read_config(*store);
    change(next);
    store->lock.begin_write().install(std::move(next));
  }

  Outcome send(std::string endpoint, json body, http::Headers headers = {}) {
    last_record = begin_request_record(endpoint, headers, body);
    return velmora::test_support::run_async(run(std::move(endpoint), std::move(body), std::move(headers), last_record));
  }

  config::RequestLog last_log() {
    std::lock_guard lock(last_record->mu);
    return last_record->log;
  }

  std::shared_ptr<config::ConfigStore> store;
  std::shared_ptr<velmora::test_support::FakeSink> sink;
  GatewayState state;
  PipelineServices services;
  std::map<std::string, std::string> keys;  // account -> stored key
  std::map<std::string, int> lookups;       // account -> reads (on the blocking pool, one request at a time)
  RecordHandle last_record;

 private:
  boost::asio::awaitable<Outcome> run(std::string endpoint, json body, http::Headers headers, RecordHandle record) {
    Response response = co_await forward_with_retries(headers, body, state, endpoint, record, services);
    Outcome out{response.status, response.headers, {}, std::nullopt};
    if (response.body) {
      for (;;) {
        Result<std::optional<std::string>> item = co_await response.body->next();
        if (!item.ok()) {
          out.body_error = item.error();
          break;
        }
        if (!item->has_value()) break;
        out.body += **item;
      }
    }
    co_return out;
  }
};

// A chat completion reply body.
inline std::string chat_reply(std::string_view text = "hi") {
  return R"({"id":"c1","object":"chat.completion","created":1,"model":"up","choices":[{"index":0,"message":{"role":"assistant","content":")" +
         std::string(text) +
         R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";
}

inline http::Headers json_type() {
  return {{"Content-Type", "application/json"}};
}
inline http::Headers sse_type() {
  return {{"Content-Type", "text/event-stream"}};
}

// A chunked event-stream reply of `body`.
inline velmora::test_support::Script sse_reply(const std::string& body, http::Headers headers = sse_type()) {
  return {velmora::test_support::head(200, headers), velmora::test_support::Step::chunk(body),
          velmora::test_support::Step::last_chunk()};
}

inline json chat_request(bool stream = false, std::string model = "velmora/auto") {
  json body = {{"model", std::move(model)}, {"messages", {{{"role", "user"}, {"content", "Say hello"}}}}};
  if (stream) body["stream"] = true;
  return body;
}

// The running gateway (two I/O threads) with the pipeline over `store`, logs to
// `sink`; every provider's key is "sk-<provider id>".
inline Result<RunningServer> start_pipeline_gateway(std::shared_ptr<config::ConfigStore> store,
                                                    std::shared_ptr<config::TelemetrySink> sink) {
  PipelineServices services;
  services.credential = [](const config::ConfigStore&, std::string_view account) -> std::optional<std::string> {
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
