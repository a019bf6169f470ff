#pragma once
// What a debug page shows while a streamed reply of the local gateway arrives:
// for each completed event of the stream, the visible text it adds and whether
// the model is reasoning at that moment. Reads the three client formats.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "translation/request/api_format.h"
#include "translation/stream/sse_framing.h"

namespace velmora::translation {

// One progress message: the JSON object {"reasoning": bool, "text": text}.
struct ProgressText {
  std::string text;  // may be empty (a reasoning event)
  bool reasoning = false;

  bool operator==(const ProgressText&) const = default;
};

// Feeds `chunk` through `pending` (split_sse_frames) and returns one message per
// completed frame that adds text or signals reasoning, in frame order. Frames
// whose data is "[DONE]", JSON that is not an object, and objects without the
// members of `format` yield nothing.
// Errors: the framer's, or the JSON reader's for a frame whose data is not JSON;
// then no message of this call is returned and the chunk's later frames are
// dropped. Pure apart from `pending`; one buffer per stream.
Result<std::vector<ProgressText>> stream_progress_text(SsePendingBuffer& pending, std::string_view chunk,
                                                       ApiFormat format);

// The message as compact JSON text, members in ascending order.
std::string progress_text_json(const ProgressText& message);

}  // namespace velmora::translation
