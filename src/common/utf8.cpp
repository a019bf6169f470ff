#include "common/utf8.h"

#include "common/json_writer.h"

namespace velmora {
namespace {

// Length of the valid sequence starting at `pos`, or 0 when none starts there.
std::size_t sequence_length(std::string_view text, std::size_t pos) { return json::utf8_char_length(text, pos); }

}  // namespace

std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Fast path over plain ASCII, the bulk of agent traffic.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t length = sequence_length(text, pos);
    if (length == 0) return pos;
    pos += length;
  }
  return std::nullopt;
}

std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t pos = 0;
  while (pos < max_bytes) {
    const std::size_t length = sequence_length(text, pos);
    const std::size_t step = length == 0 ? 1 : length;
    if (pos + step > max_bytes) break;
    pos += step;
  }
  return text.substr(0, pos);
}

std::string_view utf8_prefix_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    const std::size_t length = sequence_length(text, pos);
    pos += length == 0 ? 1 : length;
  }
  return text.substr(0, pos);
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    const std::size_t length = sequence_length(text, pos);
    pos += length == 0 ? 1 : length;
  }
  return count;
}

}  // namespace velmora
