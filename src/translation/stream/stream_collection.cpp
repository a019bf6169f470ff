/*
 * Replays a complete in-memory body through the incremental converter with one format on both
 * sides, and keeps the accumulated reply while dropping the event text each step returns.
 */
#include "translation/stream/stream_collection.h"

#include "translation/response/client_reply.h"
#include "translation/stream/sse_framing.h"
#include "translation/stream/stream_completion.h"
#include "translation/stream/stream_intake.h"

namespace velmora::translation {

Result<nlohmann::json> collect_stream_reply(std::string_view body, ApiFormat format, std::string model,
                                            ReplyStamp stamp) {
  ReplyAccumulator acc = new_reply_accumulator(std::move(model), std::move(stamp), ToolNameContext{}, format, format);
  SsePendingBuffer pending;
  ASSIGN_OR_RETURN(const std::vector<SseFrame> frames, split_sse_frames(pending, body));
  for (const SseFrame& frame : frames) {
    RETURN_IF_ERROR(convert_stream_frame(acc, frame));
  }
  // Checked before the close, so a trailing partial event fails the call even when a completion
  // event was already converted.
  RETURN_IF_ERROR(check_sse_remainder(pending));
  RETURN_IF_ERROR(finish_client_stream(acc));
  return build_client_reply(acc.reply, format, acc.tool_names, /*final=*/true);
}

}  // namespace velmora::translation
