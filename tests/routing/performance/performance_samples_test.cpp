/*
 * Checks how a finished request's log entry is turned into a performance sample. The caller
 * supplies the log, whether the request was a speed test, and the time stamp. Some logs yield no
 * sample at all, and for others the success flag depends on more than the logged status.
 */
#include "routing/performance/performance_samples.h"

#include <gtest/gtest.h>

namespace velmora::routing {
namespace {

// The baseline: a successful streamed request with every measured field filled in. It returns a
// fresh copy, so a test can change one field without affecting the others.
config::RequestLog finished_log() {
  config::RequestLog log;
  log.performance_model_id = "m";
  log.performance_fingerprint = R"(["p","up","https://p.example","",""])";
  log.performance_context_tokens = 1234;
  log.performance_requires_vision = true;
  log.status = "success";
  log.streaming = true;
  log.first_content_ms = 80;
  log.upstream_duration_ms = 900;
  log.output_tokens = 42;
  return log;
}

TEST(SampleFromRequestLog, CopiesTheAttempt) {
  const std::optional<config::Sample> s = sample_from_request_log(finished_log(), false, 777);
  ASSERT_TRUE(s);
  config::Sample expected;
  expected.at = 777;
  expected.fingerprint = finished_log().performance_fingerprint;
  expected.success = true;
  expected.first_content_ms = 80;
  expected.duration_ms = 900;
  expected.output_tokens = 42;
  expected.context_tokens = 1234;
  expected.probe = false;
  expected.requires_vision = true;
  // Comparing the whole struct also catches a field that is left at its default or filled by
  // mistake.
  EXPECT_EQ(*s, expected);
}

TEST(SampleFromRequestLog, Table) {
  struct Row {
    const char* label;
    config::RequestLog log;
    bool probe;
    bool recorded;
    bool success;
    bool has_first_content;
  };
  // Each variant differs from the baseline in a single field, so a changed outcome can be traced
  // to that field.
  config::RequestLog no_model = finished_log();
  no_model.performance_model_id.clear();
  config::RequestLog cancelled = finished_log();
  cancelled.status = "cancelled";
  config::RequestLog failed = finished_log();
  failed.status = "error";
  config::RequestLog not_streamed = finished_log();
  not_streamed.streaming = false;
  config::RequestLog no_content = finished_log();
  no_content.first_content_ms.reset();
  // A log without a model or with a cancelled request gives no sample, while an error is kept as a
  // failed one. Missing first content fails a speed test but not ordinary traffic. A non-streamed
  // reply loses its first-content time and still succeeds.
  const std::vector<Row> rows = {
      {"never reached a model", no_model, false, false, false, false},
      {"cancelled", cancelled, false, false, false, false},
      {"failed", failed, false, true, false, true},
      {"non-streamed reply drops first content but succeeds", not_streamed, false, true, true, false},
      {"speed test with content", finished_log(), true, true, true, true},
      {"speed test without content fails", no_content, true, true, false, false},
      {"traffic without content still succeeds", no_content, false, true, true, false},
  };
  for (const Row& row : rows) {
    const std::optional<config::Sample> s = sample_from_request_log(row.log, row.probe, 1);
    ASSERT_EQ(s.has_value(), row.recorded) << row.label;
    // For the rows without a sample, the check above has already said everything; reading through
    // an empty optional would be undefined.
    if (!s) continue;
    EXPECT_EQ(s->success, row.success) << row.label;
    EXPECT_EQ(s->first_content_ms.has_value(), row.has_first_content) << row.label;
    EXPECT_EQ(s->probe, row.probe) << row.label;
  }
}

}  // namespace
}  // namespace velmora::routing
