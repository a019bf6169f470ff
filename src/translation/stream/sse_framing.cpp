#include "translation/stream/sse_framing.h"

#include <cstring>
#include <optional>

#include "common/text.h"
#include "translation/stream/utf8_validation.h"

namespace velmora::translation {
namespace {

constexpr std::string_view kEventField = "event:";
constexpr std::string_view kDataField = "data:";

struct Terminator {
  std::size_t begin = std::string::npos;
  std::size_t length = 0;
};

// Finds the earliest "\n\n" or "\r\n\r\n" beginning at or after `frame_start`,
// looking only at line feeds from `from` on. Every terminator is found at its
// first line feed, and the one at the earliest line feed also begins earliest.
Terminator find_terminator(std::string_view buf, std::size_t frame_start, std::size_t from) {
  const char* base = buf.data();
  const std::size_t n = buf.size();
  std::size_t i = from;
  while (i < n) {
    const void* hit = std::memchr(base + i, '\n', n - i);
    if (hit == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    if (i + 1 >= n) break;
    if (base[i + 1] == '\n') return {i, 2};
    if (i > frame_start && base[i - 1] == '\r' && base[i + 1] == '\r' && i + 2 < n && base[i + 2] == '\n') {
      return {i - 1, 4};
    }
    ++i;
  }
  return {};
}

// Whether a terminator can still begin within the frame limit once more bytes
// arrive: the tail of the frame is a proper prefix of one. This keeps a frame
// of exactly the limit acceptable however the stream is chunked.
bool may_still_terminate(std::string_view frame) {
  static constexpr std::string_view kPrefixes[] = {"\n", "\r", "\r\n", "\r\n\r"};
  for (std::string_view prefix : kPrefixes) {
    if (frame.size() >= prefix.size() && frame.size() - prefix.size() <= kSseFrameLimit &&
        frame.substr(frame.size() - prefix.size()) == prefix) {
      return true;
    }
  }
  return false;
}

// The fields of one frame, viewing its text; data of several lines is joined
// into `joined`.
struct FrameFields {
  std::string_view event;
  std::string_view data;  // the one data line's value, unless joined
  std::string joined;
  bool has_data = false;
  bool several_lines = false;

  std::string_view data_text() const { return several_lines ? std::string_view(joined) : data; }
};

// Reads the fields of one frame (valid UTF-8, terminator removed). A carriage
// return right before a line feed is part of the line ending; with a "\n\n"
// terminator that includes the terminator's first line feed.
FrameFields read_frame(std::string_view text, bool ends_before_line_feed) {
  FrameFields frame;
  std::size_t pos = 0;
  while (true) {
    const std::size_t lf = text.find('\n', pos);
    const bool last = lf == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : lf - pos);
    if ((!last || ends_before_line_feed) && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.starts_with(kEventField)) {
      frame.event = trim_leading_white_space(line.substr(kEventField.size()));
    } else if (line.starts_with(kDataField)) {
      std::string_view value = line.substr(kDataField.size());
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (!frame.has_data) {
        frame.data = value;
      } else {
        if (!frame.several_lines) frame.joined = frame.data;
        frame.several_lines = true;
        frame.joined.push_back('\n');
        frame.joined.append(value);
      }
      frame.has_data = true;
    }
    if (last) break;
    pos = lf + 1;
  }
  return frame;
}

// Where one pass over the bytes ended: the bytes cut into frames (or up to the
// failing point), and the scan position to remember (none after an error).
struct CutOutcome {
  std::size_t consumed = 0;
  std::size_t scan = 0;
  std::optional<std::string> error;
};

// Cuts the complete frames of `buf` in order, calling on_frame(fields) for each
// that has data; no terminator begins before `scan`.
template <class OnFrame>
CutOutcome cut_frames(std::string_view buf, std::size_t scan, OnFrame&& on_frame) {
  std::size_t start = 0;
  while (buf.size() - start >= 2) {
    const Terminator term = find_terminator(buf, start, std::max(scan, start));
    if (term.begin == std::string::npos) {
      const std::string_view rest = buf.substr(start);
      if (rest.size() > kSseFrameLimit && !may_still_terminate(rest)) {
        return {start, 0, "Upstream SSE frame is too large"};
      }
      // Nothing before the last three bytes can begin a terminator any more.
      scan = buf.size() >= 3 ? std::max(start, buf.size() - 3) : start;
      break;
    }
    const std::size_t frame_len = term.begin - start;
    if (frame_len > kSseFrameLimit) return {start, 0, "Upstream SSE frame is too large"};
    const std::size_t next = term.begin + term.length;
    // The frame is decoded together with its terminator, so a sequence cut
    // short by the frame's end is reported as invalid (the terminator's line
    // feed or carriage return breaks it), never as incomplete.
    if (auto bad = detail::utf8_error(buf.substr(start, next - start))) return {next, 0, std::move(*bad)};
    FrameFields frame = read_frame(buf.substr(start, frame_len), term.length == 2);
    if (frame.has_data) on_frame(std::move(frame));
    start = next;
    scan = next;
  }
  return {start, scan, std::nullopt};
}

// Drops the first `consumed` bytes of the pending ones, remembering `scan`.
void keep_from(SsePendingBuffer& pending, std::size_t consumed, std::size_t scan) {
  pending.bytes.erase(0, consumed);
  pending.scan_from = scan >= consumed ? scan - consumed : 0;
}

}  // namespace

Result<std::vector<SseFrame>> split_sse_frames(SsePendingBuffer& pending, std::string_view chunk) {
  std::string& buf = pending.bytes;
  buf.append(chunk);
  std::vector<SseFrame> frames;
  // Frames are consumed by advancing through the buffer; it is compacted once
  // on the way out, so a chunk holding many frames costs one pass.
  CutOutcome cut = cut_frames(buf, std::min(pending.scan_from, buf.size()), [&](FrameFields frame) {
    frames.push_back(SseFrame{std::string(frame.event), std::string(frame.data_text())});
  });
  keep_from(pending, cut.consumed, cut.scan);
  if (cut.error) return make_error(std::move(*cut.error));
  return frames;
}

SseFrameCut::SseFrameCut(SsePendingBuffer& pending, std::string_view chunk)
    : pending_(pending), chunk_(chunk), in_chunk_(pending.bytes.empty()) {
  // With nothing pending the chunk is cut where it lies; otherwise it joins the
  // frame begun before it.
  if (!in_chunk_) pending.bytes.append(chunk);
  const std::string_view buf = in_chunk_ ? chunk : std::string_view(pending.bytes);
  CutOutcome cut = cut_frames(buf, std::min(pending.scan_from, buf.size()), [&](FrameFields frame) {
    if (frames_.empty()) frames_.reserve(8);  // a chunk seldom completes more
    if (!frame.several_lines) {
      frames_.push_back({frame.event, frame.data});
    } else {
      joined_.push_front(std::move(frame.joined));
      frames_.push_back({frame.event, joined_.front()});
    }
  });
  consumed_ = cut.consumed;
  scan_ = cut.scan;
  if (cut.error) {
    frames_.clear();
    status_ = make_error(std::move(*cut.error));
  }
}

SseFrameCut::~SseFrameCut() {
  if (!in_chunk_) {
    keep_from(pending_, consumed_, scan_);
    return;
  }
  pending_.bytes.assign(chunk_.substr(consumed_));
  pending_.scan_from = scan_ >= consumed_ ? scan_ - consumed_ : 0;
}

Status check_sse_remainder(const SsePendingBuffer& pending) {
  for (const char c : pending.bytes) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') {
      return make_error("Upstream stream ended inside an SSE frame");
    }
  }
  return ok_status();
}

}  // namespace velmora::translation
