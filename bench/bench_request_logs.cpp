// Reading the request log of a year of heavy use: list_request_logs_since over
// a table of 200,000 realistic rows spread over 90 days, for the ranges the
// Logs and Usage pages offer (from midnight today, 7, 30 and 90 days back).
// The whole command, through the executable's bridge, is timed by
// bench/request_log_load.sh.
//
// `bench_request_logs --fill DB ROWS` instead appends ROWS such rows, over the
// 90 days before now, to the request log of the database file DB (made by
// `bench_gateway --prepare`), for the load scripts.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "config/request_logs/request_logs.h"
#include "realistic_logs.h"
#include "realistic_store.h"

namespace velmora::config {
namespace {

constexpr std::chrono::hours kSpan{24 * 90};

// Argument: days of the range.
void BM_ListRequestLogsSince(benchmark::State& state) {
  static const Timestamp now = timestamp_now();
  static bench::BenchStore* const table = [] {
    auto* made = new bench::BenchStore();
    if (!bench::fill_request_logs(made->store().path, 200000, now, kSpan).ok()) throw std::runtime_error("fill failed");
    return made;
  }();
  const std::string since =
      format_timestamp(std::chrono::floor<std::chrono::days>(now) - std::chrono::days(state.range(0) - 1));
  std::size_t rows = 0;
  for (auto _ : state) {
    Result<std::vector<RequestLog>> logs = list_request_logs_since(table->store(), since);
    if (!logs.ok()) state.SkipWithError("list failed");
    rows = logs.ok() ? logs->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ListRequestLogsSince)->Arg(1)->Arg(7)->Arg(30)->Arg(90)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora::config

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--fill") == 0) {
    velmora::Status s = velmora::config::bench::fill_request_logs(argv[2], std::strtoull(argv[3], nullptr, 10),
                                                                  velmora::timestamp_now(), velmora::config::kSpan);
    if (!s.ok()) {
      std::fprintf(stderr, "bench_request_logs: %s\n", s.error().full_message().c_str());
      return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
