// Connecting an agent with a large model catalogue: the adapter writer, then
// the catalogue, for the formats that list every model in the agent's own file.
// Kimi and Grok go through the format-keeping TOML editor; Hermes (YAML) and
// OpenClaw (JSON) are rendered afresh and set the pace to compare with.
// "Pure" works on texts only; "OnDisk" is the whole connection under a
// temporary home (reads, ownership records, atomic writes with fsync).
// Arguments: catalogue size, and 1 to connect over an earlier connection's
// file (the start's reconnection), 0 for a first connection.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "agents/adapters/adapter_dispatch.h"
#include "agents/files/config_locations.h"
#include "agents/formats/adapter_writers.h"
#include "agents/formats/model_catalog.h"
#include "support/temp_home_support.h"

namespace {

namespace fs = std::filesystem;
using velmora::config::Entry;

const char* const kAgents[] = {"kimi", "grok", "hermes", "openclaw"};

std::vector<Entry> catalogue(std::int64_t n) {
  std::vector<Entry> out;
  for (std::int64_t k = 0; k < n; ++k) {
    const std::string i = std::to_string(k);
    if (k % 2 == 0) {
      out.push_back({"route-" + i, "velmora/route-" + i, "Route " + i});
    } else {
      out.push_back({"model/m" + i, "openrouter/vendor/model-" + i, "Model " + i});
    }
  }
  return out;
}

std::vector<std::string> connect(const std::string& agent, const std::vector<std::string>& texts,
                                 const std::vector<Entry>& entries) {
  auto written = velmora::agents::write_agent_adapter_config(agent, agent, texts, 9527, entries.front().binding,
                                                             "chat_completions");
  if (!written.ok()) throw std::runtime_error(written.error().full_message());
  std::vector<std::string> out = std::move(written).value();
  velmora::Status s = velmora::agents::apply_model_catalog(agent, entries.front().binding, entries, out);
  if (!s.ok()) throw std::runtime_error(s.error().full_message());
  return out;
}

void BM_CatalogPure(benchmark::State& state, const std::string& agent) {
  const std::vector<Entry> entries = catalogue(state.range(0));
  std::vector<std::string> texts(velmora::agents::adapter_text_count(agent));
  if (state.range(1) == 1) texts = connect(agent, texts, entries);
  for (auto _ : state) benchmark::DoNotOptimize(connect(agent, texts, entries));
}

void BM_CatalogOnDisk(benchmark::State& state, const std::string& agent) {
  const std::vector<Entry> entries = catalogue(state.range(0));
  velmora::test_support::TempHome home;
  auto connect_once = [&] {
    velmora::Status s = velmora::agents::apply_agent_adapter(agent, 9527, entries.front().binding, "chat_completions",
                                                             home.path(), entries);
    if (!s.ok()) throw std::runtime_error(s.error().full_message());
  };
  const auto files = velmora::agents::agent_config_locations(agent, home.path());
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    for (const auto& f : files) fs::remove_all(f.parent_path(), ec);
    if (state.range(1) == 1) connect_once();
    state.ResumeTiming();
    connect_once();
  }
}

void register_all() {
  for (const char* agent : kAgents) {
    for (const std::int64_t again : {0, 1}) {
      for (const std::int64_t n : {250, 500, 1000}) {
        benchmark::RegisterBenchmark((std::string("Pure/") + agent).c_str(), BM_CatalogPure, std::string(agent))
            ->Args({n, again})
            ->Unit(benchmark::kMillisecond);
      }
      benchmark::RegisterBenchmark((std::string("OnDisk/") + agent).c_str(), BM_CatalogOnDisk, std::string(agent))
          ->Args({1000, again})
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
