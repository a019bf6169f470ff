// The outbound client against the scripted mock upstream on loopback: one small
// request at a time (latency; compared with a bare blocking socket doing the same
// exchange, the difference is the client's own per-request cost), many requests
// in flight, and one long streamed body (throughput).
//
// The CPU column is the whole process's (benchmark thread, curl thread and the
// in-process mock upstream); the counter client_cpu_us/req is that less the mock
// upstream's thread: what the client side costs per request, curl thread included.
#include <time.h>

#include <chrono>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "http/http_client.h"
#include "support/mock_upstream.h"

namespace {

namespace asio = boost::asio;
using velmora::http::ClientOptions;
using velmora::http::HttpClient;
using velmora::http::ProxyMode;
using velmora::http::Request;
using velmora::test_support::MockUpstream;
using velmora::test_support::Step;

std::shared_ptr<HttpClient> new_client() {
  ClientOptions o;
  o.proxy_mode = ProxyMode::direct;
  return HttpClient::create(o).value();
}

std::chrono::nanoseconds process_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Process CPU from construction to report(), less the mock upstream's thread.
class ClientCpu {
 public:
  explicit ClientCpu(const MockUpstream& up) : up_(up), process_(process_cpu()), mock_(up.cpu_time()) {}

  void report(benchmark::State& state, std::int64_t requests) const {
    const auto used = (process_cpu() - process_) - (up_.cpu_time() - mock_);
    const double us = std::chrono::duration<double, std::micro>(used).count();
    state.counters["client_cpu_us/req"] = requests > 0 ? us / static_cast<double>(requests) : 0.0;
  }

 private:
  const MockUpstream& up_;
  std::chrono::nanoseconds process_;
  std::chrono::nanoseconds mock_;
};

// One exchange: head, then the body to its end. Returns the body size, or -1.
asio::awaitable<long> one_exchange(HttpClient& client, const Request& req) {
  auto t = client.start(req);
  if (!t.ok()) co_return -1;
  auto h = co_await t->head();
  if (!h.ok()) co_return -1;
  long bytes = 0;
  for (;;) {
    auto c = co_await t->next_chunk();
    if (!c.ok()) co_return -1;
    if (!c->has_value()) co_return bytes;
    bytes += static_cast<long>((*c)->size());
  }
}

void BM_RequestRoundTrip(benchmark::State& state) {
  MockUpstream up;
  up.set_script(velmora::test_support::reply(200, {{"Content-Type", "application/json"}}, "{}"));
  auto client = new_client();
  Request req;
  req.method = "POST";
  req.url = up.url("/v1/chat/completions");
  req.headers = {{"content-type", "application/json"}, {"authorization", "Bearer k"}};
  req.body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  asio::io_context io;
  ClientCpu cpu(up);
  for (auto _ : state) {
    long got = 0;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await one_exchange(*client, req); }, asio::detached);
    io.run();
    io.restart();
    if (got != 2) state.SkipWithError("exchange failed");
  }
  cpu.report(state, state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestRoundTrip)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The same exchange over a bare blocking keep-alive socket: the floor.
void BM_RawSocketRoundTrip(benchmark::State& state) {
  MockUpstream up;
  up.set_script(velmora::test_support::reply(200, {{"Content-Type", "application/json"}}, "{}"));
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), up.port()});
  sock.set_option(asio::ip::tcp::no_delay(true));
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  const std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "content-type: application/json\r\nauthorization: Bearer k\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string buf;
  ClientCpu cpu(up);
  for (auto _ : state) {
    asio::write(sock, asio::buffer(request));
    buf.clear();
    for (;;) {
      char tmp[4096];
      std::size_t n = sock.read_some(asio::buffer(tmp));
      buf.append(tmp, n);
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos && buf.size() >= end + 4 + 2) break;
    }
  }
  cpu.report(state, state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSocketRoundTrip)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_ConcurrentRequests(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  MockUpstream up;
  up.set_script(velmora::test_support::reply(200, {}, "{}"));
  auto client = new_client();
  Request req;
  req.url = up.url("/v1/models");
  asio::io_context io;
  ClientCpu cpu(up);
  for (auto _ : state) {
    int good = 0;
    for (int i = 0; i < in_flight; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            if (co_await one_exchange(*client, req) == 2) ++good;
          },
          asio::detached);
    }
    io.run();
    io.restart();
    if (good != in_flight) state.SkipWithError("exchange failed");
  }
  cpu.report(state, state.iterations() * in_flight);
  state.SetItemsProcessed(state.iterations() * in_flight);
}
BENCHMARK(BM_ConcurrentRequests)->Arg(32)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_StreamThroughput(benchmark::State& state) {
  constexpr std::size_t kPiece = 16 * 1024;
  constexpr std::size_t kCount = 1024;  // 16 MiB per stream
  MockUpstream up;
  up.set_script({velmora::test_support::head(200, {{"Content-Type", "text/event-stream"}}),
                 Step::repeat_chunk(std::string(kPiece, 'd'), kCount), Step::last_chunk()});
  auto client = new_client();
  Request req;
  req.url = up.url("/stream");
  asio::io_context io;
  for (auto _ : state) {
    long got = 0;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await one_exchange(*client, req); }, asio::detached);
    io.run();
    io.restart();
    if (got != static_cast<long>(kPiece * kCount)) state.SkipWithError("stream failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPiece * kCount));
}
BENCHMARK(BM_StreamThroughput)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
