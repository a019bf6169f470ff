/*
 * Maps a finished request log to the sample a model's performance is judged by, and commits it to
 * the config store. The recording function supplies the current time, so the conversion depends
 * only on its arguments.
 */
#include "performance/performance_samples.h"

#include "common/timestamp.h"
#include "config/config_changes.h"

namespace velmora::performance {

std::optional<config::Sample> sample_from_request_log(const config::RequestLog& log, bool probe,
                                                      std::int64_t now_ms) {
  if (log.performance_model_id.empty() || log.status == "cancelled") return std::nullopt;
  config::Sample s;
  s.at = now_ms;
  s.fingerprint = log.performance_fingerprint;
  s.first_content_ms = log.streaming ? log.first_content_ms : std::nullopt;
  // A probe with status "success" but no first content counts as failed; an ordinary request with
  // the same log counts as successful.
  s.success = log.status == "success" && (!probe || log.first_content_ms.has_value());
  s.output_tokens = log.output_tokens;
  s.duration_ms = log.upstream_duration_ms;
  s.context_tokens = log.performance_context_tokens;
  s.probe = probe;
  s.requires_vision = log.performance_requires_vision;
  return s;
}

Status record_performance_sample(config::ConfigStore& store, const config::RequestLog& log,
                                 bool probe) {
  std::optional<config::Sample> sample = sample_from_request_log(log, probe, unix_millis_now());
  // Having nothing to record is not an error, so the caller gets ok.
  if (!sample) return ok_status();
  return config::commit_performance_sample(store, log.performance_model_id, std::move(*sample));
}

}  // namespace velmora::performance
