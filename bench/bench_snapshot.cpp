// The Snapshot the page redraws from, answered by get_snapshot and by every
// save, on a large installation: 50 providers each with a stored key, 500
// models with 10 samples each, 20 routes, 250 routing events and the 11
// agents of the agents page (the ten built-in ones, Codex and Claude Code
// with their files, and one custom agent).
//
// Each iteration is one command through the command table on the runtime,
// waited for from the benchmark thread. Besides the mean, the counters give
// the median and the 99th percentile of the iterations (microseconds).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "common/json/record.h"
#include "config/store/credentials.h"
#include "realistic_config.h"
#include "shell/app_state.h"
#include "shell/commands.h"
#include "shell/executors.h"
#include "shell/snapshot.h"

namespace velmora::shell {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kProviders = 50;
constexpr int kModelsPerProvider = 10;
constexpr int kRoutes = 20;

config::Provider bench_provider(int p) {
  config::Provider provider;
  provider.id = "provider-" + std::to_string(p);
  provider.name = "Provider " + std::to_string(p);
  provider.kind = config::ProviderKind::openai_compatible;
  provider.base_url = "https://api" + std::to_string(p) + ".example.com/v1";
  provider.enabled = true;
  return provider;
}

config::Model bench_model(int p, int m) {
  config::Model model;
  model.id = "model-" + std::to_string(p) + "-" + std::to_string(m);
  model.provider_id = "provider-" + std::to_string(p);
  model.model_id = "vendor/model-" + std::to_string(m) + "-instruct";
  model.name = "Model " + std::to_string(p * kModelsPerProvider + m);
  model.tier = config::ModelTier::balanced;
  model.enabled = true;
  model.context_window = 200000;
  model.input_cost_per_million = 0.5;
  model.output_cost_per_million = 2.0;
  return model;
}

config::AppConfig large_config() {
  config::AppConfig config = config::fresh_app_config();
  config.port = 0;
  config.gateway.proxy_mode = "direct";
  for (int p = 0; p < kProviders; ++p) {
    config.providers.push_back(bench_provider(p));
    for (int m = 0; m < kModelsPerProvider; ++m) {
      config.models.push_back(bench_model(p, m));
      std::vector<config::Sample>& samples = config.performance_samples[config.models.back().id];
      for (int s = 0; s < 10; ++s) samples.push_back(config::make_sample(s, ""));
    }
  }
  for (int r = 0; r < kRoutes; ++r) {
    config::RouteRule route;
    route.id = "route-" + std::to_string(r);
    route.name = "Route " + std::to_string(r);
    route.strategy = "round_robin";
    route.enabled = true;
    for (int k = 0; k < 4; ++k) route.model_ids.push_back(config.models[static_cast<size_t>(r * 4 + k)].id);
    config.routes.push_back(route);
  }
  for (int i = 0; i < 250; ++i) config.events.push_back(config::make_event(i));
  config.agent_selections = {{"codex", "route-0"}, {"claude", "route-1"}};
  config.agent_catalogs["codex"] = {config::Entry{"route-0", "velmora/route-0", "Route 0"}};
  config::CustomAgent custom;
  custom.id = "custom-bench";
  custom.name = "Bench agent";
  custom.command = "bench-agent";
  custom.config_path = "~/.bench-agent/config.toml";
  config.custom_agents.push_back(custom);
  return config;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A private HOME with the store, the agents' files and a runtime of two
// threads beside a blocking pool of two, as the application has.
class BenchApp {
 public:
  BenchApp() {
    std::string pattern = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    ::setenv("HOME", dir_.c_str(), 1);
    write_file(dir_ / ".codex" / "config.toml", "model = \"route-0\"\nmodel_provider = \"openai\"\n");
    write_file(dir_ / ".claude" / "settings.json", R"({"env":{"ANTHROPIC_MODEL":"route-1"}})");
    write_file(dir_ / ".bench-agent" / "config.toml", "model = \"x\"\n");

    auto store = config::open_store(dir_ / ".velmora" / "velmora.db").value();
    config::AppConfig config = large_config();
    if (!config::update_config(*store, [&](config::AppConfig& c) { c = config; }).ok()) {
      throw std::runtime_error("seed failed");
    }
    for (int p = 0; p < kProviders; ++p) {
      if (!config::set_credential(*store, config::provider_account("provider-" + std::to_string(p)),
                                  "sk-bench-" + std::to_string(p))
               .ok()) {
        throw std::runtime_error("key failed");
      }
    }
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    app_ = std::make_shared<AppState>();
    app_->speed_tests = std::make_shared<diagnostics::SpeedTestState>();
    app_->store = std::move(store);
    app_->runtime = std::make_shared<gateway::RuntimeState>();
    app_->executors = std::make_shared<Executors>(Executors{io_.get_executor(), pool_.get_executor()});
    app_->emit = [](std::string_view, const json&) {};
  }
  ~BenchApp() {
    work_.reset();
    io_.stop();
    for (std::thread& t : threads_) t.join();
    pool_.join();
    app_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // One command, waited for; its answer's size, or an exception for an error.
  std::size_t call(const std::string& name, json args) {
    std::promise<CommandResult> done;
    auto future = done.get_future();
    CommandContext context;
    context.app = app_;
    auto body = [](CommandResultTask call, std::promise<CommandResult>& p) -> asio::awaitable<void> {
      p.set_value(co_await std::move(call));
    };
    asio::co_spawn(io_, body(invoke_command(table_, name, std::move(args), std::move(context)), done),
                   [&done](std::exception_ptr e) {
                     if (e) done.set_exception(e);
                   });
    CommandResult result = future.get();
    if (!result.ok()) throw std::runtime_error(result.error().message);
    return result->dump().size();
  }

  // What a save answers once its change is stored: the Snapshot's text.
  std::size_t save_answer(AgentScan scan) {
    std::promise<std::size_t> done;
    auto future = done.get_future();
    auto body = [](CommandTask answer, std::promise<std::size_t>& p) -> asio::awaitable<void> {
      CommandAnswer text = co_await std::move(answer);
      std::size_t size = 0;
      if (text.ok()) {
        for (const std::string& block : text->blocks()) size += block.size();
      }
      p.set_value(size);
    };
    asio::co_spawn(io_, body(snapshot_result(*app_, scan), done), [&done](std::exception_ptr e) {
      if (e) done.set_exception(e);
    });
    return future.get();
  }

 private:
  fs::path dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  std::shared_ptr<AppState> app_;
  CommandTable table_ = build_command_table();

 public:
  // Forgets the remembered keys, as every write of the credentials does.
  void forget_keys() { config::CredentialCache::WriteScope writing(app_->store->credentials); }
};

// Runs `step(i)` per iteration, after `prepare()` outside the measured time,
// and adds p50_us and p99_us.
template <class Step, class Prepare>
void timed(benchmark::State& state, Step step, Prepare prepare) {
  std::vector<double> micros;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    try {
      benchmark::DoNotOptimize(step(i++));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

template <class Step>
void timed(benchmark::State& state, Step step) {
  timed(state, step, [] {});
}

json provider_args(int i) {
  config::Provider provider = bench_provider(7);
  provider.name = "Provider 7 renamed " + std::to_string(i);
  return json{{"provider", json::parse(::velmora::json::to_text(provider))}, {"originalId", provider.id}};
}

json model_args(int i) {
  config::Model model = bench_model(7, 3);
  model.name = "Model 73 renamed " + std::to_string(i);
  return json{{"model", json::parse(::velmora::json::to_text(model))}};
}

void BM_GetSnapshot(benchmark::State& state) {
  BenchApp app;
  timed(state, [&](int) { return app.call("get_snapshot", json::object()); });
}
BENCHMARK(BM_GetSnapshot)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The first Snapshot after a key was written: no key is remembered.
void BM_GetSnapshotKeysForgotten(benchmark::State& state) {
  BenchApp app;
  timed(
      state, [&](int) { return app.call("get_snapshot", json::object()); }, [&] { app.forget_keys(); });
}
BENCHMARK(BM_GetSnapshotKeysForgotten)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A save's answer alone (the change itself is left out): agents detected
// afresh or the last detection kept, keys remembered or all forgotten (as
// after a key was written).
void BM_SaveAnswer(benchmark::State& state) {
  BenchApp app;
  const AgentScan scan = state.range(0) != 0 ? AgentScan::reuse : AgentScan::fresh;
  const bool forget = state.range(1) != 0;
  app.save_answer(AgentScan::fresh);
  timed(
      state, [&](int) { return app.save_answer(scan); },
      [&] {
        if (forget) app.forget_keys();
      });
}
BENCHMARK(BM_SaveAnswer)
    ->ArgNames({"reuse_agents", "keys_forgotten"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_SaveModel(benchmark::State& state) {
  BenchApp app;
  timed(state, [&](int i) { return app.call("save_model", model_args(i)); });
}
BENCHMARK(BM_SaveModel)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A provider save without a new key: the document only.
void BM_SaveProvider(benchmark::State& state) {
  BenchApp app;
  timed(state, [&](int i) { return app.call("save_provider", provider_args(i)); });
}
BENCHMARK(BM_SaveProvider)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A provider save with a new key: the credentials change too.
void BM_SaveProviderKey(benchmark::State& state) {
  BenchApp app;
  timed(state, [&](int i) {
    json args = provider_args(i);
    args["apiKey"] = "sk-new-" + std::to_string(i);
    return app.call("save_provider", std::move(args));
  });
}
BENCHMARK(BM_SaveProviderKey)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace velmora::shell

BENCHMARK_MAIN();
