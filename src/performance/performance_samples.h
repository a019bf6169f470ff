#pragma once
// Turning the finished log of one upstream attempt into a performance sample.

#include <cstdint>
#include <optional>

#include "config/agent_records.h"
#include "config/request_log.h"

namespace velmora::performance {

// The sample of `log` stamped `now_ms`, or none when the request never reached
// a model (empty performance_model_id) or was cancelled. The fingerprint is the
// one taken when the attempt started. First content counts only for a streamed
// reply; a speed-test run (`probe`) succeeds only with first content.
std::optional<config::Sample> sample_from_request_log(const config::RequestLog& log, bool probe,
                                                      std::int64_t now_ms);

}  // namespace velmora::performance
