#pragma once
// Shared by the end-to-end load tools: a stored configuration with one provider
// in front of a loopback upstream, the gateway with its pipeline, and a sink that
// counts the request logs the gateway hands over, passing them on to the store's
// telemetry writer or (without one) answering at once.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "config/store/credentials.h"
#include "config/store/store.h"
#include "config/store/telemetry_sink.h"
#include "gateway/pipeline/pipeline.h"
#include "gateway/pipeline/session_map.h"
#include "gateway/server/gateway_server.h"
#include "http/http_client.h"
#include "realistic_config.h"

namespace velmora::bench {

class CountingSink final : public config::TelemetrySink {
 public:
  // `next`: where the items go on to (null: nowhere; each is answered at once).
  explicit CountingSink(std::shared_ptr<config::TelemetrySink> next = nullptr) : next_(std::move(next)) {}
  void submit_change(Change change, Done done) override {
    if (next_) return next_->submit_change(std::move(change), std::move(done));
    config::AppConfig scratch;
    Status s = change(scratch);
    if (done) done(s);
  }
  void submit_log(config::RequestLog log, Done done) override {
    ++logs;
    if (log.status == "success") ++successes;
    if (next_) return next_->submit_log(std::move(log), std::move(done));
    if (done) done(ok_status());
  }
  std::atomic<std::uint64_t> logs{0};
  std::atomic<std::uint64_t> successes{0};

 private:
  std::shared_ptr<config::TelemetrySink> next_;
};

// Provider "p" (OpenAI-compatible, at `base_url`, key "sk-bench") with model "m"
// (upstream id "up"), direct connections, port 0. With `busy`, they come after
// the providers, models, samples, routes and events of realistic_config().
inline Status store_single_provider(config::ConfigStore& store, const std::string& base_url, bool busy = false) {
  Status configured = config::update_config(store, [&](config::AppConfig& c) {
    if (busy) {
      const std::string install_id = c.install_id;
      c = config::realistic_config();
      c.install_id = install_id;
    }
    c.port = 0;
    c.gateway.proxy_mode = "direct";
    config::Provider p;
    p.id = "p";
    p.name = "Bench";
    p.kind = config::ProviderKind::openai_compatible;
    p.base_url = base_url;
    p.enabled = true;
    config::Model m;
    m.id = "m";
    m.provider_id = "p";
    m.model_id = "up";
    m.name = "Bench model";
    m.enabled = true;
    if (!busy) {
      c.providers.clear();
      c.models.clear();
    }
    c.providers.push_back(p);
    c.models.push_back(m);
  });
  if (!configured.ok()) return configured;
  return config::set_credential(store, config::provider_account("p"), "sk-bench");
}

// The gateway with the real pipeline (four blocking threads) over `store`,
// handing its logs to `sink`.
inline Result<gateway::RunningServer> start_pipeline_gateway(std::shared_ptr<config::ConfigStore> store,
                                                             std::shared_ptr<config::TelemetrySink> sink) {
  gateway::GatewayOptions options;
  options.telemetry = std::move(sink);
  gateway::PipelineServices services;
  services.blocking = std::make_shared<boost::asio::thread_pool>(4);
  options.forward = gateway::make_forwarder(std::move(services));
  options.new_session_map = [] { return std::make_shared<gateway::SessionMap>(); };
  // The server's I/O threads (default: the gateway's own choice).
  if (const char* threads = std::getenv("VELMORA_BENCH_IO_THREADS"))
    options.threads = static_cast<unsigned>(std::atoi(threads));
  return gateway::start_gateway_server(std::move(store), std::move(options));
}

// The gateway of start_pipeline_gateway and a client with direct connections.
struct LoadRig {
  gateway::RunningServer server;
  std::string gateway_url;  // "http://127.0.0.1:<port>"
  std::shared_ptr<http::HttpClient> client;
};

// Prints why and returns none when the gateway or the client cannot start.
inline std::optional<LoadRig> start_load_rig(std::shared_ptr<config::ConfigStore> store,
                                             std::shared_ptr<config::TelemetrySink> sink) {
  Result<gateway::RunningServer> server = start_pipeline_gateway(std::move(store), std::move(sink));
  if (!server.ok()) {
    std::fprintf(stderr, "gateway: %s\n", server.error().message.c_str());
    return std::nullopt;
  }
  http::ClientOptions client_options;
  client_options.proxy_mode = http::ProxyMode::direct;
  Result<std::shared_ptr<http::HttpClient>> client = http::HttpClient::create(client_options);
  if (!client.ok()) {
    std::fprintf(stderr, "client: %s\n", client.error().message.c_str());
    return std::nullopt;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server->bound_port);
  return LoadRig{std::move(*server), url, std::move(*client)};
}

// A JSON POST of `body` to `url`.
inline http::Request json_post(std::string url, std::string body) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"content-type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// The value at fraction `p` of the sorted samples (0 for none).
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace velmora::bench
