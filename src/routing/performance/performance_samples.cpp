/*
 * Converts the log of a finished attempt into a sample and passes it on, either straight to the
 * store with the write's status returned, or to a queue with the outcome given to a callback. Both
 * routes share one conversion, which also decides whether there is a sample at all; having none
 * counts as success. The two queued overloads differ only in the condition they hand to the common
 * helper.
 */
#include "routing/performance/performance_samples.h"

#include <cstdio>
#include <memory>
#include <string>

#include "common/timestamp.h"
#include "config/store/config_changes.h"

namespace velmora::routing {

std::optional<config::Sample> sample_from_request_log(const config::RequestLog& log, bool probe, std::int64_t now_ms) {
  if (log.performance_model_id.empty() || log.status == "cancelled") return std::nullopt;
  config::Sample s;
  s.at = now_ms;
  s.fingerprint = log.performance_fingerprint;
  s.first_content_ms = log.streaming ? log.first_content_ms : std::nullopt;
  // This reads the log's own first-content time, not the sample's, which the line above leaves
  // empty for a reply that was not streamed.
  s.success = log.status == "success" && (!probe || log.first_content_ms.has_value());
  s.output_tokens = log.output_tokens;
  s.duration_ms = log.upstream_duration_ms;
  s.context_tokens = log.performance_context_tokens;
  s.probe = probe;
  s.requires_vision = log.performance_requires_vision;
  return s;
}

Status record_performance_sample(config::ConfigStore& store, const config::RequestLog& log, bool probe) {
  std::optional<config::Sample> sample = sample_from_request_log(log, probe, unix_millis_now());
  if (!sample) return ok_status();
  return config::commit_performance_sample(store, log.performance_model_id, std::move(*sample));
}

namespace {

void submit_sample(config::TelemetrySink& sink, const config::RequestLog& log, bool probe,
                   config::TelemetrySink::Done done, std::shared_ptr<const config::SampleCondition> condition) {
  std::optional<config::Sample> sample = sample_from_request_log(log, probe, unix_millis_now());
  if (!sample) {
    // Here `done` runs on the calling thread before the function returns, so the caller must not
    // hold a lock that `done` takes.
    if (done) done(ok_status());
    return;
  }
  if (!done) {
    // The fallback captures nothing, so it stays valid however late the sink calls it.
    done = [](Status outcome) {
      if (outcome.ok()) return;
      const std::string line = "Could not persist performance sample: " + outcome.error().full_message() + "\n";
      std::fputs(line.c_str(), stderr);
    };
  }
  sink.submit_sample(log.performance_model_id, std::move(*sample), std::move(condition), std::move(done));
}

}  // namespace

void submit_performance_sample(config::TelemetrySink& sink, const config::RequestLog& log, bool probe,
                               config::TelemetrySink::Done done) {
  submit_sample(sink, log, probe, std::move(done), nullptr);
}

void submit_performance_sample(config::TelemetrySink& sink, const config::RequestLog& log, bool probe,
                               config::TelemetrySink::Done done, config::SampleCondition condition) {
  // Shared ownership lets the condition outlive this call while the sample waits in the queue.
  submit_sample(sink, log, probe, std::move(done),
                std::make_shared<const config::SampleCondition>(std::move(condition)));
}

}  // namespace velmora::routing
