#include "translation/stream/sse_framing.h"

#include <cstring>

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
Terminator find_terminator(const std::string& buf, std::size_t frame_start, std::size_t from) {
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

// Reads the fields of one frame (valid UTF-8, terminator removed). A carriage
// return right before a line feed is part of the line ending; with a "\n\n"
// terminator that includes the terminator's first line feed.
std::optional<SseFrame> parse_frame(std::string_view text, bool ends_before_line_feed) {
  SseFrame frame;
  bool has_data = false;
  std::size_t pos = 0;
  while (true) {
    const std::size_t lf = text.find('\n', pos);
    const bool last = lf == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : lf - pos);
    if ((!last || ends_before_line_feed) && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.starts_with(kEventField)) {
      frame.event = std::string(trim_leading_white_space(line.substr(kEventField.size())));
    } else if (line.starts_with(kDataField)) {
      std::string_view value = line.substr(kDataField.size());
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (has_data) frame.data.push_back('\n');
      frame.data.append(value);
      has_data = true;
    }
    if (last) break;
    pos = lf + 1;
  }
  if (!has_data) return std::nullopt;
  return frame;
}

}  // namespace

Result<std::vector<SseFrame>> split_sse_frames(SsePendingBuffer& pending, std::string_view chunk) {
  std::string& buf = pending.bytes;
  buf.append(chunk);
  std::vector<SseFrame> frames;

  // Frames are consumed by advancing `start`; the buffer is compacted once on
  // the way out, so a chunk holding many frames costs one pass.
  std::size_t start = 0;
  std::size_t scan = std::min(pending.scan_from, buf.size());
  auto keep_from = [&](std::size_t new_start, std::size_t new_scan) {
    buf.erase(0, new_start);
    pending.scan_from = new_scan >= new_start ? new_scan - new_start : 0;
  };

  while (buf.size() - start >= 2) {
    const Terminator term = find_terminator(buf, start, std::max(scan, start));
    if (term.begin == std::string::npos) {
      const std::string_view rest(buf.data() + start, buf.size() - start);
      if (rest.size() > kSseFrameLimit && !may_still_terminate(rest)) {
        keep_from(start, 0);
        return make_error("Upstream SSE frame is too large");
      }
      // Nothing before the last three bytes can begin a terminator any more.
      scan = buf.size() >= 3 ? std::max(start, buf.size() - 3) : start;
      break;
    }
    const std::size_t frame_len = term.begin - start;
    if (frame_len > kSseFrameLimit) {
      keep_from(start, 0);
      return make_error("Upstream SSE frame is too large");
    }
    const std::string_view bytes(buf.data() + start, frame_len);
    const std::size_t next = term.begin + term.length;
    // The frame is decoded together with its terminator, so a sequence cut
    // short by the frame's end is reported as invalid (the terminator's line
    // feed or carriage return breaks it), never as incomplete.
    if (auto bad = detail::utf8_error(std::string_view(buf.data() + start, next - start))) {
      keep_from(next, 0);
      return make_error(std::move(*bad));
    }
    if (auto frame = parse_frame(bytes, term.length == 2)) frames.push_back(std::move(*frame));
    start = next;
    scan = next;
  }
  keep_from(start, scan);
  return frames;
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
