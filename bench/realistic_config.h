/*
 * Fills a fresh AppConfig from constants and loop indices, entirely in memory. Providers and
 * models come first because the later parts lean on them: samples are keyed by model id and
 * fingerprinted from the model and its provider, and routes pick models by position in the list.
 * realistic_log() also looks up models and providers by position, so their order and number must
 * not change without it.
 */
#pragma once
// A configuration sized like a busy installation, shared by the benchmarks:
// 250 routing events, 36 models over 6 providers with 30 samples each,
// 8 round-robin routes of 4 models.

#include <string>
#include <utility>
#include <vector>

#include "config/records/app_config.h"
#include "config/records/performance_fingerprint.h"

namespace velmora::config {

inline RouteEvent make_event(int i) {
  RouteEvent e;
  // Starting from 100000000000 keeps the last group at twelve digits, the length a UUID needs:
  // event 249 ends in 100000000249.
  e.id = "0b8e5c1a-2f44-4d7e-9a61-" + std::to_string(100000000000 + i);
  e.created_at = "2026-12-01T10:00:00.123456+00:00";
  e.endpoint = "chat/completions";
  e.provider_name = "Provider 3";
  e.model_name = "Model 17";
  e.reason = "Balanced score favoured the fastest capable candidate";
  e.source = "local";
  e.estimated_input_tokens = 12000;
  e.estimated_cost = 0.0123;
  e.estimated_savings = 0.004;
  e.success = true;
  return e;
}

// A successful sample, a minute after the one before.
inline Sample make_sample(int i, std::string fingerprint) {
  Sample sample;
  // Milliseconds, so 60000 is one minute. The product is an int, which with 32 bits holds for `i`
  // up to 35791.
  sample.at = 1765000000000 + i * 60000;
  sample.fingerprint = std::move(fingerprint);
  sample.success = true;
  sample.first_content_ms = 420;
  sample.duration_ms = 2300;
  sample.output_tokens = 512;
  sample.context_tokens = 9000;
  return sample;
}

inline AppConfig realistic_config() {
  AppConfig config = fresh_app_config();
  for (int p = 0; p < 6; ++p) {
    Provider provider;
    provider.id = "provider-" + std::to_string(p);
    provider.name = "Provider " + std::to_string(p);
    provider.kind = ProviderKind::openai_compatible;
    provider.base_url = "https://api" + std::to_string(p) + ".example.com/v1";
    provider.enabled = true;
    config.providers.push_back(provider);
    for (int m = 0; m < 6; ++m) {
      Model model;
      model.id = "model-" + std::to_string(p) + "-" + std::to_string(m);
      model.provider_id = provider.id;
      model.model_id = "vendor/model-" + std::to_string(m) + "-instruct";
      model.name = "Model " + std::to_string(p * 6 + m);
      model.tier = ModelTier::balanced;
      model.enabled = true;
      model.context_window = 200000;
      model.input_cost_per_million = 0.5;
      model.output_cost_per_million = 2.0;
      config.models.push_back(model);
      std::vector<Sample>& samples = config.performance_samples[model.id];
      // Taken once the model and provider are fully set, so the samples carry the fingerprint of
      // the records as stored.
      for (int s = 0; s < 30; ++s) samples.push_back(make_sample(s, performance_fingerprint(model, provider)));
    }
  }
  for (int r = 0; r < 8; ++r) {
    RouteRule route;
    route.id = "route-" + std::to_string(r);
    route.name = "Route " + std::to_string(r);
    route.strategy = "round_robin";
    route.enabled = true;
    for (int k = 0; k < 4; ++k) {
      // Relies on the models standing in the order they were added, with none before them. Route 1
      // takes positions 4 to 7, which spans providers 0 and 1; the highest position used is 31, so
      // the last four models belong to no route.
      const std::string id = config.models[static_cast<size_t>(r * 4 + k)].id;
      route.model_ids.push_back(id);
      route.model_settings[id] = RouteModelSettings{static_cast<std::uint32_t>(k), 100};
    }
    config.routes.push_back(route);
  }
  for (int i = 0; i < 250; ++i) config.events.push_back(make_event(i));
  return config;
}

}  // namespace velmora::config
