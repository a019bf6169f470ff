// End-to-end load tool: the latency the gateway adds over calling the scripted
// upstream directly, measured in one run with the two kinds of request
// interleaved on the same client, for three scenarios and three concurrencies.
//
// The gateway runs with the real pipeline and a real store (a temporary HOME,
// provider key read from the credentials table per request); finished request
// logs and route events go to the store's telemetry writer, so every reply's
// end waits for its row's commit as in the application.
//
// Usage: bench_gateway_load [requests per target at concurrency 1] [concurrency ...]
// VELMORA_BENCH_IO_THREADS=N runs the gateway with N I/O threads instead of its default.
// VELMORA_BENCH_SINK=counting answers the telemetry at once instead (no database).
// VELMORA_BENCH_CONFIG=busy stores the bench provider beside a busy installation's
// configuration (bench/realistic_config.h) instead of alone.
// VELMORA_BENCH_SCENARIO=NAME runs only the scenario of that name ("chat -> chat",
// "chat -> chat, streaming", "messages -> chat, streaming").
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "config/store/store.h"
#include "config/store/telemetry_writer.h"
#include "http/http_client.h"
#include "loopback_gateway.h"
#include "support/mock_upstream.h"

namespace {

namespace asio = boost::asio;
using namespace velmora;
using Clock = std::chrono::steady_clock;

const std::string kChatReply =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"up","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there!"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})";

std::string chat_chunk(const std::string& delta, const std::string& finish) {
  return R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"up","choices":[{"index":0,"delta":)" +
         delta + R"(,"finish_reason":)" + finish + "}],\"usage\":null}\n\n";
}

std::string chat_stream() {
  std::string s = chat_chunk(R"({"role":"assistant","content":""})", "null");
  for (const char* word : {"Hello", " there", "!", " How", " can", " I", " help", "?"}) {
    s += chat_chunk(std::string(R"({"content":")") + word + "\"}", "null");
  }
  s += chat_chunk("{}", "\"stop\"");
  s +=
      R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"up","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":8,"total_tokens":17}})"
      "\n\ndata: [DONE]\n\n";
  return s;
}

struct Scenario {
  const char* name;
  std::string gateway_path;
  std::string gateway_body;
  std::string direct_body;  // to the upstream's /p/v1/chat/completions
};

struct Samples {
  std::vector<double> direct_ms;
  std::vector<double> gateway_ms;
  std::uint64_t errors = 0;
};

// One exchange to its body's end; milliseconds, or a negative value on failure.
asio::awaitable<double> timed_exchange(http::HttpClient& client, const http::Request& request) {
  const Clock::time_point start = Clock::now();
  auto transfer = client.start(request);
  if (!transfer.ok()) co_return -1;
  auto head = co_await transfer->head(std::chrono::seconds(30));
  if (!head.ok() || head->status != 200) co_return -1;
  for (;;) {
    auto chunk = co_await transfer->next_chunk(std::chrono::seconds(30));
    if (!chunk.ok()) co_return -1;
    if (!chunk->has_value()) break;
  }
  co_return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

asio::awaitable<void> worker(http::HttpClient& client, http::Request direct, http::Request gateway, int rounds,
                             Samples& out) {
  for (int i = 0; i < rounds; ++i) {
    // Alternate which goes first so neither side always meets a warm pool.
    for (int side = 0; side < 2; ++side) {
      const bool to_gateway = (side == 0) == (i % 2 == 0);
      const double ms = co_await timed_exchange(client, to_gateway ? gateway : direct);
      if (ms < 0) {
        ++out.errors;
      } else {
        (to_gateway ? out.gateway_ms : out.direct_ms).push_back(ms);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int base_rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::vector<int> concurrencies;
  for (int i = 2; i < argc; ++i) concurrencies.push_back(std::max(1, std::atoi(argv[i])));
  if (concurrencies.empty()) concurrencies = {1, 16, 128};
  char home_template[] = "/tmp/velmora-bench-XXXXXX";
  if (::mkdtemp(home_template) == nullptr) return 1;
  ::setenv("HOME", home_template, 1);

  test_support::MockUpstream upstream;
  // The whole streamed reply in one write: head and chunks sent separately meet
  // delayed ACKs on loopback and measure 40 ms of waiting, not the gateway.
  const std::string stream_body = chat_stream();
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", stream_body.size());
  const std::string stream_reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
      std::string(size_line) + stream_body + "\r\n0\r\n\r\n";
  upstream.set_handler([&](const test_support::RecordedRequest& r) {
    if (r.body.find("\"stream\":true") != std::string::npos)
      return test_support::Script{test_support::Step::send(stream_reply)};
    return test_support::reply(200, {{"Content-Type", "application/json"}}, kChatReply);
  });

  auto opened = config::open_store(std::filesystem::path(home_template) / ".velmora" / "velmora.db");
  if (!opened.ok()) {
    std::fprintf(stderr, "store: %s\n", opened.error().full_message().c_str());
    return 1;
  }
  std::shared_ptr<config::ConfigStore> store = *opened;
  const char* config_choice = std::getenv("VELMORA_BENCH_CONFIG");
  const bool busy = config_choice != nullptr && std::string_view(config_choice) == "busy";
  Status configured = bench::store_single_provider(*store, upstream.url("/p"), busy);
  if (!configured.ok()) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }

  std::shared_ptr<config::TelemetryWriter> writer;
  const char* sink_choice = std::getenv("VELMORA_BENCH_SINK");
  if (sink_choice == nullptr || std::string_view(sink_choice) != "counting") {
    writer = std::make_shared<config::TelemetryWriter>(store);
  }
  auto sink = std::make_shared<bench::CountingSink>(writer);
  std::printf("telemetry: %s; configuration: %s\n", writer ? "store's telemetry writer" : "counting sink (no database)",
              busy ? "busy installation" : "one provider");
  std::optional<bench::LoadRig> rig = bench::start_load_rig(store, sink);
  if (!rig) return 1;
  const std::string& gateway = rig->gateway_url;
  http::HttpClient* client = rig->client.get();

  const std::string messages = R"([{"role":"user","content":"Say hello"}])";
  const std::vector<Scenario> scenarios = {
      {"chat -> chat", "/v1/chat/completions", R"({"model":"m","messages":)" + messages + "}",
       R"({"model":"up","messages":)" + messages + "}"},
      {"chat -> chat, streaming", "/v1/chat/completions", R"({"model":"m","stream":true,"messages":)" + messages + "}",
       R"({"model":"up","stream":true,"stream_options":{"include_usage":true},"messages":)" + messages + "}"},
      {"messages -> chat, streaming", "/v1/messages",
       R"({"model":"m","max_tokens":64,"stream":true,"messages":)" + messages + "}",
       R"({"model":"up","stream":true,"stream_options":{"include_usage":true},"messages":)" + messages + "}"},
  };

  std::printf("%-28s %5s %9s %9s %9s %9s %9s %9s %10s %6s\n", "scenario", "conc", "direct50", "direct99", "gw50",
              "gw99", "added50", "added99", "gw req/s", "errors");
  const char* only = std::getenv("VELMORA_BENCH_SCENARIO");
  for (const Scenario& s : scenarios) {
    if (only != nullptr && std::string_view(only) != s.name) continue;
    for (int concurrency : concurrencies) {
      const int rounds = std::max(20, base_rounds / std::max(1, concurrency / 4));
      std::vector<Samples> per_worker(concurrency);
      asio::io_context io;
      const Clock::time_point start = Clock::now();
      for (int w = 0; w < concurrency; ++w) {
        asio::co_spawn(io,
                       worker(*client, bench::json_post(upstream.url("/p/v1/chat/completions"), s.direct_body),
                              bench::json_post(gateway + s.gateway_path, s.gateway_body), rounds, per_worker[w]),
                       asio::detached);
      }
      io.run();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      Samples all;
      for (Samples& w : per_worker) {
        all.direct_ms.insert(all.direct_ms.end(), w.direct_ms.begin(), w.direct_ms.end());
        all.gateway_ms.insert(all.gateway_ms.end(), w.gateway_ms.begin(), w.gateway_ms.end());
        all.errors += w.errors;
      }
      const double d50 = bench::percentile(all.direct_ms, 0.5), d99 = bench::percentile(all.direct_ms, 0.99);
      const double g50 = bench::percentile(all.gateway_ms, 0.5), g99 = bench::percentile(all.gateway_ms, 0.99);
      // Throughput of gateway requests: they took about half of the run's time.
      const double gw_rate = static_cast<double>(all.gateway_ms.size()) / seconds;
      std::printf("%-28s %5d %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f %10.0f %6llu\n", s.name, concurrency, d50, d99, g50,
                  g99, g50 - d50, g99 - d99, gw_rate, static_cast<unsigned long long>(all.errors));
      std::fflush(stdout);
    }
  }
  std::printf("request logs handed to the sink: %llu; upstream requests %zu on %d connections\n",
              static_cast<unsigned long long>(sink->logs.load()), upstream.request_count(),
              upstream.connections_accepted());
  rig->server.shutdown->send();
  rig->server.task.wait_for(std::chrono::seconds(5));
  if (writer) writer->stop();
  std::error_code ec;
  std::filesystem::remove_all(home_template, ec);
  return 0;
}
