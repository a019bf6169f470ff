// The decision's per-request work outside the network: tagging the prompt.
#include <string>

#include <benchmark/benchmark.h>

#include "cost/task_tagging.h"

namespace {

// A 4000-character prompt (the inspected maximum) that hits no keyword, so every
// list is searched to its end.
std::string long_prompt(bool chinese) {
  const std::string piece = chinese ? "请把这个函数的参数顺序调整一下并补上注释。" : "Please make this helper return early when the list is empty. ";
  std::string out;
  while (out.size() < 4000) out += piece;
  out.resize(4000);
  return out;
}

void BM_TagLongEnglishPrompt(benchmark::State& state) {
  const std::string prompt = long_prompt(false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmora::cost::tag_task_features(prompt, 20000, true, false));
  }
}
BENCHMARK(BM_TagLongEnglishPrompt);

void BM_TagLongChinesePrompt(benchmark::State& state) {
  const std::string prompt = long_prompt(true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmora::cost::tag_task_features(prompt, 20000, true, false));
  }
}
BENCHMARK(BM_TagLongChinesePrompt);

}  // namespace

BENCHMARK_MAIN();
