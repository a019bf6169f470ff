/*
 * Builds the data of the performance page and writes it as JSON. model_performance_view walks the
 * configured models, computes statistics for those whose provider is found, and adds the settings
 * and a copy of the job. write_json passes the view to a field table, which calls write_models for
 * the nested object, and that uses a second table for the statistics. The view holds its own
 * copies, so writing it needs no lock on the shared state.
 */
#include "diagnostics/speed_test/performance_view.h"

#include <algorithm>

#include "common/json/record.h"
#include "config/records/app_config_lookup.h"

namespace velmora::diagnostics {
namespace {

using routing::PerformanceStats;

// With the member as a template argument the lambda captures nothing, so one template serves the
// four dumped fields.
template <auto member>
json::Field<PerformanceStats> dumped_number(std::string_view name) {
  return json::written_field<PerformanceStats>(
      name, [](json::Writer& w, const PerformanceStats& v) { json::write_dumped_f64(w, v.*member); });
}

// Written only; the table is the view's key order.
const std::vector<json::Field<PerformanceStats>>& performance_stats_fields() {
  using json::kDefaulted;
  static const std::vector<json::Field<PerformanceStats>> fields = {
      dumped_number<&PerformanceStats::first_content_ms>("first_content_ms"),
      dumped_number<&PerformanceStats::duration_ms>("duration_ms"),
      dumped_number<&PerformanceStats::tokens_per_second>("tokens_per_second"),
      dumped_number<&PerformanceStats::success_rate>("success_rate"),
      VELMORA_JSON_FIELD(PerformanceStats, samples, kDefaulted),
      VELMORA_JSON_FIELD(PerformanceStats, last_test_at, kDefaulted),
      VELMORA_JSON_FIELD(PerformanceStats, stale, kDefaulted),
  };
  return fields;
}

// Does not look for repeated ids: model_performance_view has already merged them, so no key is
// written twice.
void write_models(json::Writer& w, const ModelPerformanceView& view) {
  w.begin_object();
  for (const auto& [id, stats] : view.models) {
    w.key(id);
    json::write_record(w, stats, performance_stats_fields());
  }
  w.end_object();
}

// Written only; the table is the view's key order.
const std::vector<json::Field<ModelPerformanceView>>& model_performance_view_fields() {
  static const std::vector<json::Field<ModelPerformanceView>> fields = {
      VELMORA_JSON_FIELD(ModelPerformanceView, settings, json::kDefaulted),
      json::written_field<ModelPerformanceView>("models", write_models),
      json::written_field<ModelPerformanceView>(
          "job", [](json::Writer& w, const ModelPerformanceView& v) { write_json(w, v.job); }),
  };
  return fields;
}

}  // namespace

ModelPerformanceView model_performance_view(SpeedTestState& state, const config::AppConfig& config,
                                            std::int64_t now_ms) {
  ModelPerformanceView view;
  view.settings = config.performance_settings;
  for (const config::Model& model : config.models) {
    const config::Provider* provider = config::find_provider(config, model.provider_id);
    // The model is left out without an error. Enabled flags are not checked here, so a disabled
    // model still gets an entry.
    if (provider == nullptr) continue;
    PerformanceStats stats = routing::compute_model_stats(config, model, *provider, std::nullopt, std::nullopt, now_ms);
    auto same_id = [&](const auto& entry) { return entry.first == model.id; };
    // For ids a, b, a the third model replaces the statistics of the first entry, giving a, b. If
    // its provider were missing, the first statistics would stay.
    if (auto it = std::find_if(view.models.begin(), view.models.end(), same_id); it != view.models.end()) {
      it->second = std::move(stats);
    } else {
      view.models.emplace_back(model.id, std::move(stats));
    }
  }
  view.job = state.job_copy();
  return view;
}

void write_json(json::Writer& w, const ModelPerformanceView& view) {
  json::write_record(w, view, model_performance_view_fields());
}

}  // namespace velmora::diagnostics
