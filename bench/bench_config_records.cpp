// The configuration document is written after every upstream response and the
// request log once per request; both sit on the gateway's hot path.

#include <benchmark/benchmark.h>

#include "config/records/app_config.h"
#include "config/records/request_log.h"
#include "config/records/stored_request_log.h"
#include "config/store/request_log_row.h"

namespace {

using namespace velmora::config;

// A well-used installation: 20 models, 250 routing events, 30 samples per model.
AppConfig busy_config() {
  // The loop below reads c.models[0] and c.models[1], so the default configuration must hold at
  // least two models. The 20 new ones go after the models it starts with.
  AppConfig c = default_app_config();
  for (int i = 0; i < 20; ++i) {
    // i % 2 alternates between the first two models: i = 4 copies entry 0, i = 5 entry 1. m has to
    // be a copy, not a reference, because its id is changed and push_back may reallocate the
    // vector.
    Model m = c.models[i % 2];
    m.id = "model-" + std::to_string(i);
    c.models.push_back(m);
    std::vector<Sample> samples;
    for (int s = 0; s < 30; ++s) {
      // Sample is filled by position, so the values must keep the order of its fields. Only the
      // first value varies, from 1772352930000 to 1772352930029.
      samples.push_back(Sample{1772352930000 + s,
                               R"(["openrouter","qwen/qwen3-coder-flash","https://openrouter.ai/api","",""])", true,
                               350, 4200, 812, 20000, false, false});
    }
    // The ids run from model-0 to model-19, so each pass fills its own key: 20 x 30 = 600 samples.
    c.performance_samples[m.id] = samples;
  }
  // All 250 events are identical, id included: they add volume, not variety.
  for (int i = 0; i < 250; ++i) {
    RouteEvent e;
    e.id = "3f2b8c1e-9d4a-4e7b-8f01-2a3b4c5d6e7f";
    e.created_at = "2026-03-01T08:15:30.123456+00:00";
    e.endpoint = "chat/completions";
    e.provider_name = "OpenRouter";
    e.model_name = "Claude Sonnet 4";
    e.reason = "Balanced choice among 3 capable candidates";
    e.source = "auto";
    e.estimated_input_tokens = 18000;
    e.estimated_cost = 0.0123;
    e.estimated_savings = 0.004;
    e.success = true;
    c.events.push_back(e);
  }
  return c;
}

// A streamed request that succeeded on its single attempt. Serialising, parsing, row encoding and
// inspection all start from this log, so changing a field here shifts four benchmarks at once.
RequestLog typical_log() {
  RequestLog log;
  log.performance_model_id = "claude-sonnet-4";
  log.performance_fingerprint = R"(["openrouter","anthropic/claude-sonnet-4","https://openrouter.ai/api","",""])";
  log.performance_context_tokens = 18000;
  log.first_content_ms = 420;
  log.upstream_duration_ms = 5300;
  log.attempts = {Attempt{"OpenRouter", "anthropic/claude-sonnet-4", 200, 380}};
  log.id = "3f2b8c1e-9d4a-4e7b-8f01-2a3b4c5d6e7f";
  log.created_at = "2026-03-01T08:15:30.123456+00:00";
  log.agent = "Claude Code";
  log.endpoint = "messages";
  log.requested_model = "velmora/auto";
  log.route_id = "auto";
  log.route_strategy = "auto";
  log.provider_name = "OpenRouter";
  log.model_name = "Claude Sonnet 4";
  log.model_id = "anthropic/claude-sonnet-4";
  log.source = "auto";
  log.reason = "Strong model for a tool-using request";
  log.streaming = true;
  log.status = "success";
  log.status_code = 200;
  log.duration_ms = 5400;
  log.first_byte_ms = 400;
  log.input_tokens = 18000;
  log.output_tokens = 900;
  log.estimated_cost = 0.0675;
  return log;
}

void BM_AppConfigToJson(benchmark::State& state) {
  AppConfig c = busy_config();
  // Declared outside the loop so the size outlives it. c never changes, so the last text's size
  // stands for every iteration.
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = app_config_to_json(c);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_AppConfigToJson);

void BM_ParseAppConfig(benchmark::State& state) {
  // The text is made once, before timing starts, so the loop measures parsing alone.
  std::string text = *app_config_to_json(busy_config());
  for (auto _ : state) {
    auto c = parse_app_config(text);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAppConfig);

void BM_SerializeRequestLog(benchmark::State& state) {
  RequestLog log = typical_log();
  for (auto _ : state) {
    auto text = serialize_request_log(log);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SerializeRequestLog);

void BM_ParseRequestLog(benchmark::State& state) {
  std::string text = serialize_request_log(typical_log());
  for (auto _ : state) {
    auto log = parse_request_log(text);
    benchmark::DoNotOptimize(log);
  }
}
BENCHMARK(BM_ParseRequestLog);

// The stored row of a log, as the request-log writers store it.
void BM_EncodeRequestLogRow(benchmark::State& state) {
  RequestLog log = typical_log();
  for (auto _ : state) {
    RequestLogRow row = encode_request_log_row(log);
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_EncodeRequestLogRow);

// The logs command's check of each stored row before passing its text on.
void BM_InspectStoredRequestLog(benchmark::State& state) {
  // Same text as in BM_ParseRequestLog, so the two times show what inspection costs beside a full
  // parse.
  std::string text = serialize_request_log(typical_log());
  for (auto _ : state) {
    auto shape = inspect_stored_request_log(text);
    benchmark::DoNotOptimize(shape);
  }
}
BENCHMARK(BM_InspectStoredRequestLog);

}  // namespace

BENCHMARK_MAIN();
