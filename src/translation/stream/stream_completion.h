#pragma once
// The two ends of a converted stream: the closing events once the upstream has
// said how its reply ended, and the failure events when conversion or the
// upstream fails. Either sets the accumulator's finished flag, after which the
// stream's driver sends what is left and ends the body. One accumulator, one
// task; nothing is shared.

#include <string>
#include <string_view>

#include "common/result.h"
#include "translation/response/reply_record.h"

namespace velmora::translation {

// Validates the accumulated reply and returns the client format's closing
// events: the finish chunk, the usage chunk and "data: [DONE]" (Chat
// Completions); each item's done events and "response.completed" or
// "response.incomplete" with the final response (Responses); a
// "content_block_stop" per block, "message_delta" and "message_stop"
// (Messages). Empty text when already finished.
// Errors: "Upstream stream ended before a completion event", the tool-call
// validation errors, or a rendering error of the final reply. A failing close
// writes nothing, leaves finished clear and uses no sequence numbers.
Result<std::string> finish_client_stream(ReplyAccumulator& acc);

// finish_client_stream writing its events at the end of `out`. On failure part
// of them may stand in `out`, which the caller drops (as every intake step's
// text is dropped on failure).
Status append_client_stream_close(ReplyAccumulator& acc, std::string& out);

// Sets finished and returns the failure events carrying `message`:
// "response.failed" with the in-progress response marked failed (Responses),
// or the protocol error body as an "error" event (Chat Completions, Messages).
// Cannot fail.
std::string emit_stream_failure(ReplyAccumulator& acc, std::string_view message);

}  // namespace velmora::translation
