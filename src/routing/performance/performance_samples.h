#pragma once
// Turning the finished log of one upstream attempt into a performance sample
// and handing it to the store.

#include <cstdint>
#include <functional>
#include <optional>

#include "common/result.h"
#include "config/records/agent_records.h"
#include "config/records/request_log.h"
#include "config/store/store.h"
#include "config/store/telemetry_sink.h"

namespace velmora::routing {

// The sample of `log` stamped `now_ms`, or none when the request never reached
// a model (empty performance_model_id) or was cancelled. The fingerprint is the
// one taken when the attempt started. First content counts only for a streamed
// reply; a speed-test run (`probe`) succeeds only with first content.
std::optional<config::Sample> sample_from_request_log(const config::RequestLog& log, bool probe, std::int64_t now_ms);

// Records the sample of `log` (stamped now) through `commit_performance_sample`,
// which keeps it only while the model's fingerprint still matches. Nothing is
// recorded for a log without a model or a cancelled one. Errors are the store's
// (the gateway only logs them). Blocking: takes the configuration write lock and
// writes the database.
Status record_performance_sample(config::ConfigStore& store, const config::RequestLog& log, bool probe);

// The same sample (stamped now) and rule (add_performance_sample), queued on
// `sink` instead: returns at once and never waits for the write. Without
// `done`, a failure is written to standard error as "Could not persist
// performance sample: " and the error's text. With `done`, nothing is printed
// and `done` runs exactly once with the outcome (as TelemetrySink's does), at
// once with ok when there is no sample to record.
//
// With `condition` (telemetry_sink.h), the sample is left out when its
// still_wanted says no at the time the writer applies it, and `done` gets its
// `unwanted`.
void submit_performance_sample(config::TelemetrySink& sink, const config::RequestLog& log, bool probe,
                               config::TelemetrySink::Done done = {});
void submit_performance_sample(config::TelemetrySink& sink, const config::RequestLog& log, bool probe,
                               config::TelemetrySink::Done done, config::SampleCondition condition);

}  // namespace velmora::routing
