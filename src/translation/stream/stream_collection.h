#pragma once
// Collecting a whole SSE body, already in memory, into the one reply object the
// same format would have returned without streaming.

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/result.h"
#include "translation/request/api_format.h"
#include "translation/response/reply_record.h"

namespace velmora::translation {

// Reads `body` as a stream of `format` events and returns the complete reply of
// that format for `model`; `stamp` gives the new reply's id and creation time.
// Errors are those of the framer, the remainder rule ("Upstream stream ended
// inside an SSE frame"), the converter, the close (an empty body gives
// "Upstream stream ended before a completion event") and the rendering of the
// reply, each unchanged. Pure; thread-safe.
Result<nlohmann::json> collect_stream_reply(std::string_view body, ApiFormat format, std::string model,
                                            ReplyStamp stamp);

}  // namespace velmora::translation
