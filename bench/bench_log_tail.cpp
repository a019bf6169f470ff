// The latency tail of logged requests under sustained load, on a fresh
// database: a Chat JSON request through the gateway (real pipeline, real
// store and telemetry writer, so every reply's end meets its row's commit)
// and the same request to the upstream directly.
//
// - Closed loop: C connections, each sending its next request when the last
//   reply ended, for S seconds; three successive runs (the database grows
//   from run to run), each with p50, p99 and p99.9 and the database's size.
// - Open loop: R requests a second to each target (one tick sends to the
//   upstream, the next through the gateway), each timed from the moment it
//   was due, so a stall counts for every request due during it.
// Beside each gateway figure, the replies' waits for their rows (submission
// to the writer's answer) and how many ended before their row was stored:
// the writer's share of the tail, which a busy machine's scheduling does not
// blur as much as the round trips, and the writer's log counters.
//
// Usage: bench_log_tail [--upstream URL] [--compare URL] [--connections C] [--seconds S] [--runs N] [--rate R]
//   --upstream: base URL of an external upstream answering /v1/chat/completions
//               (say nginx); default a scripted upstream in this process.
//   --compare:  another full chat URL measured beside the gateway (say nginx
//               proxying the same upstream), as a yardstick.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/store/store.h"
#include "config/store/telemetry_writer.h"
#include "http/http_client.h"
#include "loopback_gateway.h"
#include "support/mock_upstream.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

const std::string kChatReply =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"up","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there!"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})";
const std::string kMessages = R"([{"role":"user","content":"Say hello"}])";

// Passes everything on to the writer, timing each row's wait for its answer.
class TimingSink final : public config::TelemetrySink {
 public:
  explicit TimingSink(std::shared_ptr<config::TelemetryWriter> writer) : writer_(std::move(writer)) {}
  void submit_change(Change change, Done done) override { writer_->submit_change(std::move(change), std::move(done)); }
  void submit_route_event(config::RouteEvent event) override { writer_->submit_route_event(std::move(event)); }
  void submit_sample(std::string model_id, config::Sample sample,
                     std::shared_ptr<const config::SampleCondition> condition, Done done) override {
    writer_->submit_sample(std::move(model_id), std::move(sample), std::move(condition), std::move(done));
  }
  void submit_log(config::RequestLog log, Done done) override {
    if (!done) return writer_->submit_log(std::move(log));
    const Clock::time_point start = Clock::now();
    writer_->submit_log(std::move(log), [this, start, done = std::move(done)](Status status) {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      {
        std::lock_guard lock(mu_);
        waits_.push_back(ms);
        if (config::row_still_queued(status)) ++ended_early_;
      }
      done(std::move(status));
    });
  }
  // The waits since the last call, and how many of them ended early.
  std::vector<double> take(std::uint64_t& ended_early) {
    std::lock_guard lock(mu_);
    ended_early = ended_early_;
    ended_early_ = 0;
    return std::exchange(waits_, {});
  }

 private:
  std::shared_ptr<config::TelemetryWriter> writer_;
  std::mutex mu_;
  std::vector<double> waits_;      // guarded by mu_
  std::uint64_t ended_early_ = 0;  // guarded by mu_
};

struct Target {
  std::string name;
  http::Request request;
};

// One exchange to its body's end: true when it succeeded.
asio::awaitable<bool> exchange(http::HttpClient& client, const http::Request& request) {
  auto transfer = client.start(request);
  if (!transfer.ok()) co_return false;
  auto head = co_await transfer->head(std::chrono::seconds(30));
  if (!head.ok() || head->status != 200) co_return false;
  for (;;) {
    auto chunk = co_await transfer->next_chunk(std::chrono::seconds(30));
    if (!chunk.ok()) co_return false;
    if (!chunk->has_value()) co_return true;
  }
}

struct Samples {
  std::vector<double> ms;
  std::uint64_t errors = 0;
  void add(bool ok, Clock::time_point from) {
    if (!ok) {
      ++errors;
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - from).count());
  }
};

asio::awaitable<void> closed_worker(http::HttpClient& client, const http::Request& request, Clock::time_point end,
                                    Samples& out) {
  while (Clock::now() < end) {
    const Clock::time_point start = Clock::now();
    out.add(co_await exchange(client, request), start);
  }
}

asio::awaitable<void> timed(http::HttpClient& client, const http::Request& request, Clock::time_point due,
                            Samples& out) {
  out.add(co_await exchange(client, request), due);
}

// Sends to each target in turn, `rate` a second to each, for `seconds`.
asio::awaitable<void> open_loop(http::HttpClient& client, const std::vector<Target>& targets, double rate,
                                double seconds, std::vector<Samples>& out) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate) /
                                                                static_cast<double>(targets.size()));
  const Clock::time_point start = Clock::now();
  const auto ticks = static_cast<std::uint64_t>(seconds * rate) * targets.size();
  for (std::uint64_t i = 0; i < ticks; ++i) {
    const Clock::time_point due = start + step * static_cast<Clock::duration::rep>(i);
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    const std::size_t t = i % targets.size();
    asio::co_spawn(executor, timed(client, targets[t].request, due, out[t]), asio::detached);
  }
}

double megabytes(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0.0 : static_cast<double>(size) / 1e6;
}

struct Args {
  std::string upstream;
  std::string compare;
  int connections = 16;
  double seconds = 10;
  int runs = 3;
  double rate = 200;
};

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--upstream") {
      a.upstream = value;
    } else if (flag == "--compare") {
      a.compare = value;
    } else if (flag == "--connections") {
      a.connections = std::max(1, std::atoi(value));
    } else if (flag == "--seconds") {
      a.seconds = std::max(0.1, std::atof(value));
    } else if (flag == "--runs") {
      a.runs = std::max(1, std::atoi(value));
    } else if (flag == "--rate") {
      a.rate = std::max(1.0, std::atof(value));
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0) return std::nullopt;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Args> args = parse(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: bench_log_tail [--upstream URL] [--compare URL] [--connections C] [--seconds S] [--runs N] "
                 "[--rate R]\n");
    return 2;
  }
  char home_template[] = "/tmp/velmora-bench-XXXXXX";
  if (::mkdtemp(home_template) == nullptr) return 1;
  ::setenv("HOME", home_template, 1);
  const fs::path db = fs::path(home_template) / ".velmora" / "velmora.db";

  std::optional<test_support::MockUpstream> scripted;
  std::string upstream = args->upstream;
  if (upstream.empty()) {
    scripted.emplace();
    scripted->set_handler([](const test_support::RecordedRequest&) {
      return test_support::reply(200, {{"Content-Type", "application/json"}}, kChatReply);
    });
    upstream = scripted->url("/p");
  }

  auto opened = config::open_store(db);
  if (!opened.ok()) {
    std::fprintf(stderr, "store: %s\n", opened.error().full_message().c_str());
    return 1;
  }
  std::shared_ptr<config::ConfigStore> store = *opened;
  if (!bench::store_single_provider(*store, upstream).ok()) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }
  auto writer = std::make_shared<config::TelemetryWriter>(store);
  auto sink = std::make_shared<TimingSink>(writer);
  std::optional<bench::LoadRig> rig = bench::start_load_rig(store, sink);
  if (!rig) return 1;
  const std::string& gateway = rig->gateway_url;
  http::HttpClient* client = rig->client.get();

  std::vector<Target> targets = {
      {"direct", bench::json_post(upstream + "/v1/chat/completions", R"({"model":"up","messages":)" + kMessages + "}")},
      {"gateway", bench::json_post(gateway + "/v1/chat/completions", R"({"model":"m","messages":)" + kMessages + "}")},
  };
  if (!args->compare.empty()) {
    targets.push_back({"compare", bench::json_post(args->compare, R"({"model":"up","messages":)" + kMessages + "}")});
  }
  std::printf("upstream: %s%s; %d connections, %d runs of %.0f s; open loop %.0f req/s each\n",
              args->upstream.empty() ? "scripted, in process" : upstream.c_str(),
              args->compare.empty() ? "" : ("; compare: " + args->compare).c_str(), args->connections, args->runs,
              args->seconds, args->rate);

  const auto run_for = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(args->seconds));
  // The rows' waits of the last run: p50, p99, p99.9 and the longest, and the early ends.
  auto print_row_waits = [&] {
    std::uint64_t early = 0;
    std::vector<double> waits = sink->take(early);
    const double longest = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
    std::printf(
        "         row waits: p50 %.3f  p99 %.3f  p99.9 %.3f  max %.1f ms; %llu of %zu ended before the commit\n",
        bench::percentile(waits, 0.5), bench::percentile(waits, 0.99), bench::percentile(waits, 0.999), longest,
        static_cast<unsigned long long>(early), waits.size());
    // What the writer did with its log so far: how often the rows waited for a
    // full log to start over explains most replies that end before their row.
    const config::TelemetryWriter::LogCounters log = writer->log_counters();
    std::printf("         log so far: %llu restarts, %llu full-log waits, %llu held-back passes, longest %d frames\n",
                static_cast<unsigned long long>(log.restarts), static_cast<unsigned long long>(log.full_log_waits),
                static_cast<unsigned long long>(log.held_back_passes), log.most_frames);
  };
  std::printf("\nclosed loop\n%-8s %4s %9s %8s %8s %8s %8s %8s %8s %6s\n", "target", "run", "req/s", "p50", "p99",
              "p99.9", "p99/p50", "db MB", "wal MB", "errors");
  for (const Target& target : targets) {
    const int runs = target.name == "gateway" ? args->runs : 1;
    for (int run = 1; run <= runs; ++run) {
      std::vector<Samples> per_worker(static_cast<std::size_t>(args->connections));
      asio::io_context io;
      const Clock::time_point end = Clock::now() + run_for;
      for (Samples& w : per_worker) asio::co_spawn(io, closed_worker(*client, target.request, end, w), asio::detached);
      io.run();
      Samples all;
      for (Samples& w : per_worker) {
        all.ms.insert(all.ms.end(), w.ms.begin(), w.ms.end());
        all.errors += w.errors;
      }
      const double p50 = bench::percentile(all.ms, 0.5), p99 = bench::percentile(all.ms, 0.99),
                   p999 = bench::percentile(all.ms, 0.999);
      std::printf("%-8s %4d %9.0f %8.3f %8.3f %8.3f %8.1f %8.1f %8.1f %6llu\n", target.name.c_str(), run,
                  static_cast<double>(all.ms.size()) / args->seconds, p50, p99, p999, p50 > 0 ? p99 / p50 : 0,
                  megabytes(db), megabytes(db.string() + "-wal"), static_cast<unsigned long long>(all.errors));
      if (target.name == "gateway") print_row_waits();
      std::fflush(stdout);
    }
  }

  std::uint64_t ignored = 0;
  (void)sink->take(ignored);  // the yardstick's runs wrote no rows, but a late answer may come
  std::vector<Samples> open(targets.size());
  {
    asio::io_context io;
    asio::co_spawn(io, open_loop(*client, targets, args->rate, args->seconds, open), asio::detached);
    io.run();
  }
  std::printf("\nopen loop, %.0f req/s to each\n%-8s %8s %8s %8s %10s %10s %6s\n", args->rate, "target", "p50", "p99",
              "p99.9", "added p99", "added p99.9", "errors");
  const double d99 = bench::percentile(open[0].ms, 0.99), d999 = bench::percentile(open[0].ms, 0.999);
  for (std::size_t t = 0; t < targets.size(); ++t) {
    Samples& s = open[t];
    const double p99 = bench::percentile(s.ms, 0.99), p999 = bench::percentile(s.ms, 0.999);
    std::printf("%-8s %8.3f %8.3f %8.3f %10.3f %10.3f %6llu\n", targets[t].name.c_str(), bench::percentile(s.ms, 0.5),
                p99, p999, p99 - d99, p999 - d999, static_cast<unsigned long long>(s.errors));
  }
  print_row_waits();

  rig->server.shutdown->send();
  rig->server.task.wait_for(std::chrono::seconds(5));
  writer->stop();
  std::error_code ec;
  fs::remove_all(home_template, ec);
  return 0;
}
