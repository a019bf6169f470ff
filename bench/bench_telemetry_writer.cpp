// The telemetry writer under gateway-like load: each simulated request
// submits a routing event and a performance sample (fire and forget) and a
// request-log row whose commit it waits for, as the reply's end waits for it.
// Reported per submitter count: log rows per second and the wait of a log row
// (p50, p99), the writer threads' CPU time and the process's read calls per
// row, while the document thread saves the coalesced changes beside the rows.
// Beside it, one document save on the synchronous path (a fresh connection per
// save) against one through the writer's own connection, and the save of one
// request's changes (an event and a sample), and the session map's
// fingerprint of the snapshot a save installs.
//
// Runs against a real file with the realistic configuration of
// realistic_store.h (250 events, 36 models with 30 samples each), its request
// log empty or, with VELMORA_BENCH_LOG_ROWS, already large.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <latch>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <vector>

#include "config/store/route_events.h"
#include "config/store/telemetry_writer.h"
#include "gateway/pipeline/session_map.h"
#include "realistic_logs.h"
#include "realistic_store.h"
#include "routing/performance/performance_samples.h"

namespace velmora::config {
namespace {

using bench::BenchStore;
using bench::make_event;
using Clock = std::chrono::steady_clock;

// Submitter `submitter`'s request `i`, stamped now with a random id, as the
// gateway opens its records.
RequestLog make_log(const AppConfig& config, int submitter, int i) {
  RequestLog log =
      bench::realistic_log(config, static_cast<std::uint64_t>(submitter) * 1000000 + static_cast<std::uint64_t>(i));
  log.id = new_uuid_v4();
  log.created_at = now_timestamp_text();
  return log;
}

// VELMORA_BENCH_LOG_ROWS=N: the request log already holds N rows over the 90
// days before now (a year of heavy use is a few million).
// VELMORA_BENCH_LOG_FROM=DB instead: the rows of DB's request log (made once
// by `bench_request_logs --fill`) are copied in rather than built anew.
void prefill_request_log(BenchStore& target) {
  if (const char* source = std::getenv("VELMORA_BENCH_LOG_FROM")) {
    Status copied = bench::copy_request_logs(target.store(), source);
    if (!copied.ok()) throw std::runtime_error("copy failed: " + copied.error().full_message());
    return;
  }
  const char* rows = std::getenv("VELMORA_BENCH_LOG_ROWS");
  if (rows == nullptr || std::strtoull(rows, nullptr, 10) == 0) return;
  Status filled = bench::fill_request_logs(target.store().path, std::strtoull(rows, nullptr, 10), timestamp_now(),
                                           std::chrono::hours(24 * 90));
  if (!filled.ok()) throw std::runtime_error("prefill failed: " + filled.error().full_message());
}

// Read or write calls the process has made ("syscr:" or "syscw:"; pread of
// database pages and pwrite of log frames among them): counts the machine's
// load does not change.
double process_io_calls(const char* which) {
  std::FILE* io = std::fopen("/proc/self/io", "r");
  if (io == nullptr) return 0;
  char key[32];
  long long value = 0;
  double calls = 0;
  while (std::fscanf(io, "%31s %lld", key, &value) == 2) {
    if (std::strcmp(key, which) == 0) calls = static_cast<double>(value);
  }
  std::fclose(io);
  return calls;
}

// CPU time of the whole process (every thread), in milliseconds.
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// CPU time of the calling thread, in milliseconds.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(index, v.size() - 1)];
}

// Args: submitter threads, and whether each request also submits its route
// event and sample (0 shows what the log rows alone cost). Each round writes
// about 20,000 log rows in all, so that the rounds span several checkpoint
// passes: with 2000, whether a pass fell inside them swung a large log's CPU
// per row by half from one run to the next.
void BM_TelemetryWriterRequests(benchmark::State& state) {
  const int submitters = static_cast<int>(state.range(0));
  const bool with_changes = state.range(1) != 0;
  const int per_submitter = std::max(20000 / submitters, 16);
  BenchStore bench;
  prefill_request_log(bench);
  const AppConfig config = read_config(bench.store());
  TelemetryWriter writer(bench.handle());
  // A gateway's writer runs for hours: with a large log, the measured rounds
  // start from a page cache the rows before them have filled (at 3,000,000
  // rows the id index has some 37,000 leaves, and each row lands on a random
  // one).
  if (std::getenv("VELMORA_BENCH_LOG_ROWS") != nullptr || std::getenv("VELMORA_BENCH_LOG_FROM") != nullptr) {
    for (int i = 0; i < 150000; ++i) writer.submit_log(make_log(config, submitters, i));
    writer.flush();
  }
  std::vector<double> waits_ms;
  double rows = 0;
  double seconds = 0;
  double cpu_ms = 0;
  double read_calls = 0;
  double write_calls = 0;
  int round = 0;

  for (auto _ : state) {
    std::vector<std::vector<double>> waits(static_cast<std::size_t>(submitters));
    std::vector<double> submitter_cpu_ms(static_cast<std::size_t>(submitters));
    std::latch start(submitters + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < submitters; ++t) {
      threads.emplace_back([&, t] {
        std::binary_semaphore written(0);
        std::vector<double>& mine = waits[static_cast<std::size_t>(t)];
        mine.reserve(static_cast<std::size_t>(per_submitter));
        start.arrive_and_wait();
        for (int i = 0; i < per_submitter; ++i) {
          const RequestLog log = make_log(config, t, round * per_submitter + i);
          if (with_changes) {
            submit_route_event(writer, make_event(i));
            routing::submit_performance_sample(writer, log, false);
          }
          const Clock::time_point submitted = Clock::now();
          writer.submit_log(log, [&written](Status) { written.release(); });
          written.acquire();
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - submitted).count());
        }
        submitter_cpu_ms[static_cast<std::size_t>(t)] = thread_cpu_ms();
      });
    }
    start.arrive_and_wait();
    const Clock::time_point began = Clock::now();
    const double cpu_began = process_cpu_ms();
    const double reads_began = process_io_calls("syscr:");
    const double writes_began = process_io_calls("syscw:");
    for (std::thread& thread : threads) thread.join();
    read_calls += process_io_calls("syscr:") - reads_began;
    write_calls += process_io_calls("syscw:") - writes_began;
    const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    // The writer's threads alone: the submitters' time (building rows,
    // waiting for a semaphore that spins first) is left out.
    cpu_ms += process_cpu_ms() - cpu_began;
    for (double submitter_ms : submitter_cpu_ms) cpu_ms -= submitter_ms;
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    rows += static_cast<double>(submitters) * per_submitter;
    for (const std::vector<double>& w : waits) waits_ms.insert(waits_ms.end(), w.begin(), w.end());
    ++round;
  }
  writer.stop();
  state.counters["rows_per_s"] = rows / seconds;
  state.counters["wait_p50_ms"] = percentile(waits_ms, 0.50);
  state.counters["wait_p99_ms"] = percentile(waits_ms, 0.99);
  state.counters["writer_cpu_us_per_row"] = cpu_ms * 1e3 / rows;
  state.counters["reads_per_row"] = read_calls / rows;
  state.counters["writes_per_row"] = write_calls / rows;
}
BENCHMARK(BM_TelemetryWriterRequests)
    ->ArgNames({"submitters", "changes"})
    ->Args({1, 1})
    ->Args({16, 1})
    ->Args({128, 1})
    ->Args({1, 0})
    ->Args({16, 0})
    ->Args({128, 0})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One document save the synchronous way: copy, change, fresh connection, upsert.
// Both save benchmarks report the process's CPU time per save (the writer's
// work runs on its own thread).
void BM_DocumentSaveFreshConnection(benchmark::State& state) {
  BenchStore bench;
  int i = 1000;
  const double cpu_before = process_cpu_ms();
  for (auto _ : state) {
    if (!record_route_event(bench.store(), make_event(i++)).ok()) state.SkipWithError("save failed");
  }
  state.counters["cpu_ms_per_save"] = (process_cpu_ms() - cpu_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DocumentSaveFreshConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same save as one change of the writer, stored at once (flush) and waited for.
void BM_DocumentSaveWriterConnection(benchmark::State& state) {
  BenchStore bench;
  TelemetryWriter writer(bench.handle());
  const double cpu_before = process_cpu_ms();
  bool failed = false;
  int i = 1000;
  for (auto _ : state) {
    const RouteEvent event = make_event(i++);
    writer.submit_change(
        [&event](AppConfig& c) {
          add_route_event(c, event);
          return ok_status();
        },
        [&](Status s) { failed = failed || !s.ok(); });
    writer.flush();
  }
  state.counters["cpu_ms_per_save"] = (process_cpu_ms() - cpu_before) / static_cast<double>(state.iterations());
  if (failed) state.SkipWithError("save failed");
}
BENCHMARK(BM_DocumentSaveWriterConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

// What one proxied request at a low rate costs the document thread: its
// routing event and performance sample, saved on their own (flush).
void BM_DocumentSaveOneRequest(benchmark::State& state) {
  BenchStore bench;
  const AppConfig config = read_config(bench.store());
  TelemetryWriter writer(bench.handle());
  const double cpu_before = process_cpu_ms();
  bool failed = false;
  int i = 1000;
  for (auto _ : state) {
    const RequestLog log = make_log(config, 0, i);
    submit_route_event(writer, make_event(i++));
    routing::submit_performance_sample(writer, log, false, [&](Status s) { failed = failed || !s.ok(); });
    writer.flush();
  }
  state.counters["cpu_ms_per_save"] = (process_cpu_ms() - cpu_before) / static_cast<double>(state.iterations());
  if (failed) state.SkipWithError("save failed");
}
BENCHMARK(BM_DocumentSaveOneRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a request's session lookup pays for the first snapshot after a save:
// the routing fingerprint written whole, against the session map's, given a
// new snapshot (another owner) of the same routing parts at each call.
void BM_RoutingFingerprintWritten(benchmark::State& state) {
  const AppConfig config = realistic_config();
  for (auto _ : state) benchmark::DoNotOptimize(gateway::routing_fingerprint(config));
}
BENCHMARK(BM_RoutingFingerprintWritten);

void BM_SessionFingerprintOfNewSnapshot(benchmark::State& state) {
  AppConfig saved = realistic_config();
  const auto before = std::make_shared<const AppConfig>(saved);
  add_route_event(saved, make_event(9999));
  const auto after = std::make_shared<const AppConfig>(saved);
  gateway::SessionMap map;
  bool flip = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.fingerprint(flip ? after : before));
    flip = !flip;
  }
}
BENCHMARK(BM_SessionFingerprintOfNewSnapshot);

}  // namespace
}  // namespace velmora::config

BENCHMARK_MAIN();
