// The settings store on its hot paths: the copy every reader takes, the
// routing-event save after each upstream response (a whole-document rewrite
// into a real SQLite file), and a small named change.
//
// The configuration is sized like a busy installation: 250 routing events,
// 36 models over 6 providers with 30 samples each, 8 routes.

#include <benchmark/benchmark.h>

#include "config/store/config_changes.h"
#include "realistic_store.h"

namespace velmora::config {
namespace {

using bench::BenchStore;
using bench::make_event;

void BM_ReadConfig(benchmark::State& state) {
  BenchStore bench;
  for (auto _ : state) {
    AppConfig copy = read_config(bench.store());
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ReadConfig);

void BM_RecordRouteEvent(benchmark::State& state) {
  BenchStore bench;
  int i = 1000;
  for (auto _ : state) {
    if (!record_route_event(bench.store(), make_event(i++)).ok()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_RecordRouteEvent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CommitPort(benchmark::State& state) {
  BenchStore bench;
  std::uint16_t port = 9527;
  for (auto _ : state) {
    port = port == 9527 ? 9528 : 9527;
    if (!commit_port(bench.store(), port).ok()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_CommitPort)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora::config

BENCHMARK_MAIN();
