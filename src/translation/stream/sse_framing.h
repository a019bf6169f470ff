#pragma once
// SSE framing: the one reader of server-sent event streams in the system. Cuts
// the bytes of an upstream event stream into frames, one call per received
// chunk, with a 2 MiB bound on any single frame.

#include <cstddef>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::translation {

// One complete event of a stream.
struct SseFrame {
  std::string event;  // value of the frame's last "event:" line; empty when none
  std::string data;   // values of its "data:" lines joined with "\n"

  bool operator==(const SseFrame&) const = default;
};

// Upper bound of one frame's bytes before its terminator, and of the pending
// bytes while no terminator has arrived.
inline constexpr std::size_t kSseFrameLimit = 2'097'152;

// Bytes received but not yet cut into a complete frame; one per stream, owned by
// the caller, empty at the start. `scan_from` remembers how far the previous
// call already searched for a terminator, so a long frame arriving in many
// chunks is searched once rather than from byte 0 on every chunk.
struct SsePendingBuffer {
  std::string bytes;
  std::size_t scan_from = 0;  // internal; no terminator begins before it
};

// Appends `chunk` to `pending` and returns the frames it completed, in stream
// order; `pending` keeps whatever follows the last complete frame.
// Errors: "Upstream SSE frame is too large" (a frame, or the pending bytes
// without a terminator, beyond kSseFrameLimit); the UTF-8 decoder's message for
// a frame that is not valid UTF-8. On error the frames cut in this call are not
// returned, their bytes are gone from `pending`, and the bytes after the failing
// point stay in it. Not thread-safe per buffer; no shared state.
Result<std::vector<SseFrame>> split_sse_frames(SsePendingBuffer& pending, std::string_view chunk);

// One frame as SseFrameCut cuts it: its texts view the bytes it was cut from.
struct SseFrameView {
  std::string_view event;
  std::string_view data;
};

// split_sse_frames for a caller that reads the frames before it takes the next
// chunk: their texts are viewed where they lie (in `chunk`, or in the pending
// bytes when a frame began in an earlier chunk) rather than copied, and a chunk
// starting with nothing pending is not copied into `pending` at all. The views
// live as long as the cut, which must not outlive `chunk`'s bytes; `pending`
// is left as split_sse_frames leaves it when the cut is destroyed, and must
// not be touched before. The same errors, with no frames.
class SseFrameCut {
 public:
  SseFrameCut(SsePendingBuffer& pending, std::string_view chunk);
  ~SseFrameCut();
  SseFrameCut(const SseFrameCut&) = delete;
  SseFrameCut& operator=(const SseFrameCut&) = delete;

  const Status& status() const { return status_; }
  const std::vector<SseFrameView>& frames() const { return frames_; }

 private:
  SsePendingBuffer& pending_;
  std::string_view chunk_;
  bool in_chunk_;  // cut from chunk_ rather than from the pending bytes
  std::size_t consumed_ = 0;
  std::size_t scan_ = 0;
  Status status_;
  std::vector<SseFrameView> frames_;
  std::forward_list<std::string> joined_;  // data of several lines; nodes never move
};

// The end-of-stream rule: every byte left in `pending` must be ASCII whitespace
// (space, tab, LF, FF, CR); otherwise "Upstream stream ended inside an SSE frame".
Status check_sse_remainder(const SsePendingBuffer& pending);

}  // namespace velmora::translation
