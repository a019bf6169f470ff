#pragma once
// Performance samples on their way into the pending telemetry document: the
// rule of add_performance_sample (config_changes.h) applied to one document
// sample after sample, with what only the document's models and providers
// decide worked out once rather than for each sample.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/text_hash.h"
#include "config/records/app_config.h"

namespace velmora::config {

// Appends `sample` to `samples` and drops the oldest beyond
// kMaxSamplesPerModel; a full list reuses the storage of the one it drops.
void append_sample(std::vector<Sample>& samples, const Sample& sample);
// The performance fingerprint a sample of model `model_id` must carry; none
// when there is no such model or no provider for it.
std::optional<std::string> sample_fingerprint_of(const AppConfig& config, const std::string& model_id);
// Drops the sample lists of models no longer configured.
void drop_samples_of_removed_models(AppConfig& config);

class SampleAdder {
 public:
  // add_performance_sample(config, model_id, sample). requires: `config` is
  // the document of the calls since the last forget(), and nothing else
  // changed its models, providers or performance samples in between.
  bool add(AppConfig& config, const std::string& model_id, const Sample& sample);
  // For another document, or after any other change to this one.
  void forget();

 private:
  struct Known {
    std::optional<std::string> fingerprint;  // none: no such model or no provider for it
    std::vector<Sample>* samples = nullptr;  // the model's list, once a sample went in
  };
  TextMap<Known> models_;
  bool pruned_ = false;  // the lists of models no longer configured are gone
};

}  // namespace velmora::config
