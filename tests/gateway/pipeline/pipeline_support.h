#pragma once
// A forwarding pipeline against the scripted loopback upstream: providers whose
// base URLs point at one MockUpstream under different paths, an in-memory
// configuration store, fake credentials and the fake telemetry sink. `send`
// runs one request through forward_with_retries and drains the reply body.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/pipeline/pipeline.h"
#include "gateway/server/gateway_server.h"
#include "support/fake_sink_support.h"
#include "support/fixture_files_support.h"
#include "support/mock_upstream.h"
#include "support/router_fixtures_support.h"

namespace velmora::gateway::pipeline_testing {

using nlohmann::json;

// The bytes of tests/fixtures/<path>.
inline std::string fixture(const std::string& path) {
  return velmora::test_support::read_fixture(path);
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
  explicit PipelineRig(config::AppConfig config);

  // Installs a changed configuration in memory (the store has no database).
  void change_config(const std::function<void(config::AppConfig&)>& change);

  Outcome send(std::string endpoint, json body, http::Headers headers = {});

  config::RequestLog last_log();

  std::shared_ptr<config::ConfigStore> store;
  std::shared_ptr<velmora::test_support::FakeSink> sink;
  GatewayState state;
  PipelineServices services;
  std::map<std::string, std::string> keys;  // account -> stored key
  std::map<std::string, int> lookups;       // account -> reads (on the blocking pool, one request at a time)
  RecordHandle last_record;

 private:
  boost::asio::awaitable<Outcome> run(std::string endpoint, json body, http::Headers headers, RecordHandle record);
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
Result<RunningServer> start_pipeline_gateway(std::shared_ptr<config::ConfigStore> store,
                                             std::shared_ptr<config::TelemetrySink> sink);

}  // namespace velmora::gateway::pipeline_testing
