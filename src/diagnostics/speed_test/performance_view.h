#pragma once
// The performance page's view: the performance settings, the statistics of
// every configured model whose provider exists, and the speed-test job,
// written through field tables as one compact JSON object.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/json/writer.h"
#include "config/records/app_config.h"
#include "diagnostics/speed_test/speed_test_state.h"
#include "routing/performance/performance_stats.h"

namespace velmora::diagnostics {

struct ModelPerformanceView {
  config::PerformanceSettings settings;
  // By model id, in the configuration's order; a repeated id keeps its first
  // place and the statistics of its last model.
  std::vector<std::pair<std::string, routing::PerformanceStats>> models;
  SpeedTestJob job;
};

// The view of `config` at `now_ms` (statistics without a context size or a
// vision filter) and a copy of the job, taken under its lock.
ModelPerformanceView model_performance_view(SpeedTestState& state, const config::AppConfig& config,
                                            std::int64_t now_ms);

// {"settings", "models", "job"}, "models" one object keyed by model id. The
// statistics' fractional numbers are in nlohmann's form ("1e-05"), null when
// not finite, as the page has always been sent them.
void write_json(json::Writer& w, const ModelPerformanceView& view);

}  // namespace velmora::diagnostics
