// The gateway server's start-up with a realistic stored configuration (from
// opening the database file to a bound, accepting listener) and one keep-alive
// GET /health round trip over loopback.
//
// `bench_gateway --prepare DB PORT [UPSTREAM]` instead writes that configuration,
// with the given port, into the database file DB (for bench/gateway_load.sh,
// which times the real executable's start-up and runs the load tool). With
// UPSTREAM (a base URL such as http://127.0.0.1:19528/p) it adds provider
// "bench" there, its key "sk-bench", and model "bench-model" (upstream id "up"),
// which agents reach as "velmora/model/bench-model".

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "config/store/credentials.h"
#include "config/store/store.h"
#include "gateway/server/gateway_server.h"
#include "realistic_config.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

Status prepare(const fs::path& db, std::uint16_t port, const std::string& upstream = {}) {
  ASSIGN_OR_RETURN(std::shared_ptr<config::ConfigStore> store, config::open_store(db));
  config::AppConfig seeded = config::realistic_config();
  seeded.port = port;
  // Two providers on the same upstream: JSON replies under /p, event streams under /s.
  const std::pair<std::string, std::string> kBench[] = {{"bench", "/p"}, {"bench-sse", "/s"}};
  if (!upstream.empty()) {
    seeded.gateway.proxy_mode = "direct";
    for (const auto& [id, path] : kBench) {
      config::Provider p;
      p.id = id;
      p.name = id;
      p.kind = config::ProviderKind::openai_compatible;
      p.base_url = upstream + path;
      p.enabled = true;
      config::Model m;
      m.id = id + "-model";
      m.provider_id = id;
      m.model_id = "up";
      m.name = id + " model";
      m.enabled = true;
      seeded.providers.push_back(p);
      seeded.models.push_back(m);
    }
  }
  RETURN_IF_ERROR(config::update_config(*store, [&](config::AppConfig& c) { c = seeded; }));
  if (upstream.empty()) return ok_status();
  for (const auto& [id, path] : kBench) {
    RETURN_IF_ERROR(config::set_credential(*store, config::provider_account(id), "sk-bench"));
  }
  return ok_status();
}

class TempDb {
 public:
  TempDb() {
    std::string pattern = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    if (!prepare(path(), 0).ok()) throw std::runtime_error("seed failed");
  }
  ~TempDb() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path path() const { return dir_ / ".velmora" / "velmora.db"; }

 private:
  fs::path dir_;
};

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Open the stored file, start the gateway, accept one connection.
void BM_OpenStoreAndStart(benchmark::State& state) {
  TempDb db;
  for (auto _ : state) {
    auto store = config::open_store(db.path());
    if (!store.ok()) state.SkipWithError("open failed");
    auto server = gateway::start_gateway_server(*store);
    if (!server.ok()) state.SkipWithError("start failed");
    int fd = connect_loopback(server->bound_port);
    if (fd < 0) state.SkipWithError("connect failed");
    state.PauseTiming();
    ::close(fd);
    gateway::RuntimeState runtime;
    runtime.server.emplace(std::move(*server));
    (void)gateway::stop_gateway_server(runtime, **store, {});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenStoreAndStart)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HealthRoundTrip(benchmark::State& state) {
  TempDb db;
  auto store = config::open_store(db.path());
  gateway::GatewayOptions options;
  options.threads = static_cast<unsigned>(state.range(0));
  auto server = gateway::start_gateway_server(*store, std::move(options));
  if (!server.ok()) {
    state.SkipWithError("start failed");
    return;
  }
  const std::uint16_t port = server->bound_port;
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  int fd = connect_loopback(port);
  char buffer[4096];
  for (auto _ : state) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) state.SkipWithError("send failed");
    // The reply is small and written whole; its JSON body ends it.
    std::string got;
    while (got.empty() || got.back() != '}') {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        state.SkipWithError("recv failed");
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  gateway::RuntimeState runtime;
  runtime.server.emplace(std::move(*server));
  (void)gateway::stop_gateway_server(runtime, **store, {});
}
// Argument: I/O threads (0 = the default, max(2, hardware threads)).
BENCHMARK(BM_HealthRoundTrip)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--prepare") == 0) {
    velmora::Status s = velmora::prepare(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])),
                                         argc == 5 ? std::string(argv[4]) : std::string());
    if (!s.ok()) {
      std::fprintf(stderr, "bench_gateway: %s\n", s.error().full_message().c_str());
      return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
