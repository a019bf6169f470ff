// The routing steps on the path of every upstream attempt: health permit
// acquire plus result/release, and narrowing a request's 50 models to the
// healthy, capable candidates, from one and from eight threads at once.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/records/app_config.h"
#include "routing/health/health_registry.h"
#include "routing/router/candidate_filters.h"
#include "routing/router/health_filter.h"

namespace {

using namespace velmora::routing;
namespace config = velmora::config;
namespace routing = velmora::routing;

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
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdmitFiftyModels)->Threads(1)->Threads(8)->UseRealTime();

// A configuration of 50 models over 5 providers, every third model able to see
// images.
const config::AppConfig& fifty_model_config() {
  static const config::AppConfig cfg = [] {
    config::AppConfig c;
    for (int p = 0; p < 5; ++p) {
      config::Provider provider;
      provider.id = "provider-" + std::to_string(p);
      provider.name = provider.id;
      provider.base_url = "https://" + provider.id + ".example/v1";
      provider.enabled = true;
      c.providers.push_back(provider);
    }
    for (int i = 0; i < kModels; ++i) {
      config::Model m;
      m.id = "model-" + std::to_string(i);
      m.provider_id = "provider-" + std::to_string(i % 5);
      m.model_id = "upstream-model-" + std::to_string(i);
      m.name = m.id;
      m.enabled = true;
      m.supports_vision = i % 3 == 0;
      c.models.push_back(m);
    }
    return c;
  }();
  return cfg;
}

// retain_healthy_candidates over references to the 50 models, then
// filter_capable_candidates over the survivors, as each attempt does before
// deciding.
void BM_FilterFiftyCandidates(benchmark::State& state) {
  const config::AppConfig& cfg = fifty_model_config();
  config::RoutePreviewInput input;
  input.endpoint = "chat/completions";
  input.requires_vision = state.range(0) != 0;
  const std::unordered_set<std::string> attempted = {"model-7"};
  for (auto _ : state) {
    std::vector<const config::Model*> refs;
    refs.reserve(cfg.models.size());
    for (const config::Model& m : cfg.models) refs.push_back(&m);
    routing::retain_healthy_candidates(refs, attempted, *shared_registry());
    std::vector<routing::RouteCandidate> candidates = routing::filter_capable_candidates(refs, input, cfg);
    benchmark::DoNotOptimize(candidates);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterFiftyCandidates)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
