#include "config/store/sample_changes.h"

#include <algorithm>
#include <memory>

#include "config/records/app_config_lookup.h"
#include "config/records/performance_fingerprint.h"
#include "config/store/config_changes.h"
#include "config/store/telemetry_sink.h"

namespace velmora::config {

void append_sample(std::vector<Sample>& samples, const Sample& sample) {
  if (samples.size() == kMaxSamplesPerModel) {
    // The oldest's storage takes the new one's value: no allocation, and one
    // move per sample kept (a rotation would swap).
    Sample reused = std::move(samples.front());
    std::move(samples.begin() + 1, samples.end(), samples.begin());
    reused = sample;
    samples.back() = std::move(reused);
    return;
  }
  samples.push_back(sample);
  if (samples.size() > kMaxSamplesPerModel) {
    samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(kMaxSamplesPerModel));
  }
}

std::optional<std::string> sample_fingerprint_of(const AppConfig& config, const std::string& model_id) {
  const Model* model = find_model(config, model_id);
  if (model == nullptr) return std::nullopt;
  const Provider* provider = find_provider(config, model->provider_id);
  if (provider == nullptr) return std::nullopt;
  return performance_fingerprint(*model, *provider);
}

void drop_samples_of_removed_models(AppConfig& config) {
  std::erase_if(config.performance_samples, [&](const auto& entry) {
    return std::none_of(config.models.begin(), config.models.end(),
                        [&](const Model& m) { return m.id == entry.first; });
  });
}

bool SampleAdder::add(AppConfig& config, const std::string& model_id, const Sample& sample) {
  auto known = models_.find(std::string_view(model_id));
  if (known == models_.end()) {
    known = models_.emplace(model_id, Known{sample_fingerprint_of(config, model_id), nullptr}).first;
  }
  if (!known->second.fingerprint || *known->second.fingerprint != sample.fingerprint) return false;
  if (!pruned_) {
    // Once gone they stay gone: a sample only goes to a configured model.
    drop_samples_of_removed_models(config);
    pruned_ = true;
  }
  if (known->second.samples == nullptr) known->second.samples = &config.performance_samples[model_id];
  append_sample(*known->second.samples, sample);
  return true;
}

void SampleAdder::forget() {
  models_.clear();
  pruned_ = false;
}

void TelemetrySink::submit_sample(std::string model_id, Sample sample, std::shared_ptr<const SampleCondition> condition,
                                  Done done) {
  struct Kept {
    std::string model_id;
    Sample sample;
    std::shared_ptr<const SampleCondition> condition;
  };
  // The change may run again when a later change of its batch fails, so it
  // adds a copy and keeps its own.
  auto kept = std::make_shared<const Kept>(Kept{std::move(model_id), std::move(sample), std::move(condition)});
  submit_change(
      [kept](AppConfig& config) -> Status {
        if (!sample_still_wanted(kept->condition.get())) return kept->condition->unwanted;
        add_performance_sample(config, kept->model_id, kept->sample);
        return ok_status();
      },
      std::move(done));
}

}  // namespace velmora::config
