#pragma once
// A request log's stored text written at a cursor into one string: the bytes
// of serialize_request_log, for the request-log writers, which store one such
// text per request.

#include <string>

#include "config/records/request_log.h"

namespace velmora::config {

// Writes serialize_request_log(log) into `out`, replacing its bytes and reusing
// its room. Cannot fail (texts that are not valid UTF-8 are written with
// U+FFFD, as the JSON writer writes them).
void write_request_log_text(std::string& out, const RequestLog& log);

}  // namespace velmora::config
