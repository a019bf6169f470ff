#pragma once
// A running gateway for tests that talk to it over real sockets: a store file
// in a private temporary directory holding one provider ("p", pointing at a
// scripted MockUpstream) and one model ("m", sent upstream as "up-m"), the
// forwarding pipeline with the provider's key "sk-test", the Gemini endpoint,
// and a FakeSink collecting the request logs. Serves on a port the system picks.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "config/store/store.h"
#include "gateway/pipeline/gemini_endpoint.h"
#include "gateway/pipeline/pipeline.h"
#include "gateway/pipeline/pipeline_support.h"
#include "gateway/pipeline/session_map.h"
#include "gateway/server/gateway_server.h"
#include "support/fake_sink_support.h"
#include "support/mock_upstream.h"

namespace velmora::test_support {

class LiveGateway {
 public:
  // `api_type` is the model's upstream format ("" = chat completions).
  explicit LiveGateway(std::string api_type = "") {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-gateway-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    Result<std::shared_ptr<config::ConfigStore>> opened = config::open_store(dir_ / "velmora.db");
    if (!opened.ok()) throw std::runtime_error(opened.error().full_message());
    store_ = *opened;
    Status saved = config::update_config(*store_, [&](config::AppConfig& c) {
      c.port = 0;
      c.gateway.proxy_mode = "direct";
      c.gateway.response_timeout_seconds = 10;
      c.gateway.stream_idle_seconds = 10;
      c.providers = {gateway::pipeline_testing::upstream_provider("p", mock)};
      c.models = {gateway::pipeline_testing::upstream_model("m", "p", api_type)};
    });
    if (!saved.ok()) throw std::runtime_error(saved.error().full_message());

    sink = std::make_shared<FakeSink>(std::chrono::milliseconds(0), config::read_config(*store_));
    gateway::PipelineServices services;
    // The key comes from here rather than the credential table, whose sealing
    // key lives in the user's home directory.
    services.credential = [](const config::ConfigStore&, std::string_view account) -> std::optional<std::string> {
      if (account == config::provider_account("p")) return std::string("sk-test");
      return std::nullopt;
    };
    gateway::GatewayOptions options;
    options.telemetry = sink;
    options.forward = gateway::make_forwarder(std::move(services));
    options.gemini = gateway::handle_gemini_operation;
    options.new_session_map = [] { return std::make_shared<gateway::SessionMap>(); };
    options.threads = 2;
    Result<gateway::RunningServer> started = gateway::start_gateway_server(store_, std::move(options));
    if (!started.ok()) throw std::runtime_error(started.error().message);
    server_.emplace(std::move(*started));
  }
  LiveGateway(const LiveGateway&) = delete;
  LiveGateway& operator=(const LiveGateway&) = delete;

  ~LiveGateway() {
    if (server_) {
      server_->shutdown->send();
      if (!server_->task.wait_for(std::chrono::seconds(5))) server_->task.cancel();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::uint16_t port() const { return server_->bound_port; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  MockUpstream mock;  // declared first: it outlives the gateway that calls it
  std::shared_ptr<FakeSink> sink;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<config::ConfigStore> store_;
  std::optional<gateway::RunningServer> server_;
};

}  // namespace velmora::test_support
