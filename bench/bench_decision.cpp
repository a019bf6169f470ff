// The decision's per-request work outside the network: tagging the prompt and
// choosing locally among many candidates.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/records/performance_fingerprint.h"
#include "routing/cost/routing_config.h"
#include "routing/cost/task_tagging.h"
#include "routing/router/local_selection.h"

namespace {

using namespace velmora;

// A 4000-character prompt (the inspected maximum) that hits no keyword, so every
// list is searched to its end.
std::string long_prompt(bool chinese) {
  const std::string piece = chinese ? "请把这个函数的参数顺序调整一下并补上注释。"
                                    : "Please make this helper return early when the list is empty. ";
  std::string out;
  while (out.size() < 4000) out += piece;
  // Cuts the overshoot to exactly 4000 bytes: the English piece is 61 long, so 66 copies reach
  // 4026 and 26 are dropped. The length counts bytes, so the Chinese prompt holds fewer
  // characters.
  out.resize(4000);
  return out;
}

void BM_TagLongEnglishPrompt(benchmark::State& state) {
  const std::string prompt = long_prompt(false);
  for (auto _ : state) benchmark::DoNotOptimize(routing::tag_task_features(prompt, 20000, true, false));
}
BENCHMARK(BM_TagLongEnglishPrompt);

void BM_TagLongChinesePrompt(benchmark::State& state) {
  const std::string prompt = long_prompt(true);
  for (auto _ : state) benchmark::DoNotOptimize(routing::tag_task_features(prompt, 20000, true, false));
}
BENCHMARK(BM_TagLongChinesePrompt);

// N priced candidates, each with 10 fresh samples, and a history of 200
// comparable requests: the balanced scan computes stats and a cost per candidate.
struct Fixture {
  routing::RoutingConfig routing;
  std::vector<routing::RouteCandidate> candidates;
  config::RoutePreviewInput input;

  // n must be at least 1, since the history loop computes k % n.
  explicit Fixture(int n) {
    config::Provider p;
    p.id = "p";
    p.name = "P";
    p.base_url = "https://p.example/v1";
    p.enabled = true;
    config::AppConfig c;
    c.providers = {p};
    // BM_SelectBalanced passes this same number to the selection, so the samples have age zero
    // there. Change both together.
    const std::int64_t now = 1'700'000'000'000;
    for (int i = 0; i < n; ++i) {
      config::Model m;
      m.id = "model-" + std::to_string(i);
      m.provider_id = "p";
      m.model_id = "up-" + m.id;
      m.name = m.id;
      m.tier = static_cast<config::ModelTier>(i % 3);
      m.enabled = true;
      // 7 and 11 share no factor, so a pair of prices repeats only after 77 models. For i = 8 the
      // prices are 1.5 and 10.0.
      m.input_cost_per_million = 0.5 + i % 7;
      m.output_cost_per_million = 2.0 + i % 11;
      c.models.push_back(m);
      candidates.push_back({m, p});
      for (int k = 0; k < 10; ++k) {
        config::Sample s;
        s.at = now;
        s.fingerprint = config::performance_fingerprint(m, p);
        // k = 0 and k = 5 fail, which leaves each model 8 successes in 10.
        s.success = k % 5 != 0;
        // The step of 10 per model exceeds the spread of k, so the ranges never meet: model 0 has
        // 300 to 309, model 1 has 310 to 319. Lower indexes are faster.
        s.first_content_ms = 300 + 10 * i + k;
        s.duration_ms = 2000 + 30 * i + k;
        s.output_tokens = 400;
        s.context_tokens = 5000;
        c.performance_samples[m.id].push_back(s);
      }
    }
    input.endpoint = "chat/completions";
    input.estimated_context_tokens = 6000;
    std::vector<config::RequestLog> history;
    for (int k = 0; k < 200; ++k) {
      config::RequestLog log;
      log.status = "success";
      log.endpoint = input.endpoint;
      // The requests go round the models in turn: 20 each for n = 10, 4 each for n = 50.
      log.performance_model_id = c.models[k % n].id;
      log.performance_fingerprint = config::performance_fingerprint(c.models[k % n], p);
      log.performance_context_tokens = 6000;
      log.input_tokens = 6000;
      log.output_tokens = 300 + k;
      history.push_back(log);
    }
    // c is moved from here, so whatever reads c.models, such as the history loop, must run before
    // this line. The history is attached afterwards because this assignment replaces the whole of
    // routing.
    routing = routing::whole_config_view(std::make_shared<const config::AppConfig>(std::move(c)));
    routing.request_history = std::move(history);
  }
};

void BM_SelectBalanced(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(routing::select_balanced_candidate(f.routing, f.candidates, f.input,
                                                                config::ModelTier::balanced, 1'700'000'000'000));
  }
}
BENCHMARK(BM_SelectBalanced)->Arg(10)->Arg(50);

void BM_SelectBySpeedPreference(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  // Changes only this fixture's routing view, before timing starts; BM_SelectBalanced builds its
  // own fixture and keeps the default preference.
  f.routing.policy.decision_preference = "speed";
  routing::TaskFeatures features;
  for (auto _ : state) {
    benchmark::DoNotOptimize(routing::select_local_candidate(f.routing, f.candidates, features, f.input));
  }
}
BENCHMARK(BM_SelectBySpeedPreference)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
