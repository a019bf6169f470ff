// Health registry on the path of every upstream attempt: permit acquire plus
// result/release, from several threads at once over a set of models.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "resilience/health_registry.h"

namespace {

using namespace velmora::resilience;

constexpr int kModels = 50;

std::vector<std::string> model_ids() {
  std::vector<std::string> ids;
  for (int i = 0; i < kModels; ++i) ids.push_back("provider/model-" + std::to_string(i));
  return ids;
}

HealthRegistryHandle& shared_registry() {
  static HealthRegistryHandle registry = new_health_registry();
  return registry;
}

// acquire_attempt_permit + record_attempt_result(200), each thread walking the
// models from its own offset.
void BM_AcquireRecord(benchmark::State& state) {
  static const std::vector<std::string> ids = model_ids();
  const CircuitSettings settings;
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    std::optional<AttemptPermit> permit = acquire_attempt_permit(shared_registry(), ids[i % kModels]);
    if (permit) record_attempt_result(std::move(*permit), 200, std::nullopt, settings);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcquireRecord)->Threads(1)->Threads(8)->UseRealTime();

// acquire_attempt_permit + the permit's end without a result.
void BM_AcquireRelease(benchmark::State& state) {
  static const std::vector<std::string> ids = model_ids();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    std::optional<AttemptPermit> permit = acquire_attempt_permit(shared_registry(), ids[i % kModels]);
    benchmark::DoNotOptimize(permit);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcquireRelease)->Threads(1)->Threads(8)->UseRealTime();

// Admission of all 50 models, as a request's model list is narrowed.
void BM_AdmitFiftyModels(benchmark::State& state) {
  static const std::vector<std::string> ids = model_ids();
  for (auto _ : state) {
    int admitted = 0;
    for (const std::string& id : ids) admitted += health_admits(*shared_registry(), id) ? 1 : 0;
    benchmark::DoNotOptimize(admitted);
  }
}
BENCHMARK(BM_AdmitFiftyModels)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
