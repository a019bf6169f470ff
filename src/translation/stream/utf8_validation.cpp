#include "translation/stream/utf8_validation.h"

#include "common/utf8.h"

namespace velmora::translation::detail {
namespace {

std::string invalid(std::size_t len, std::size_t index) {
  return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(index);
}

std::string incomplete(std::size_t index) {
  return "incomplete utf-8 byte sequence from index " + std::to_string(index);
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  const std::optional<std::size_t> bad = find_invalid_utf8(bytes);
  if (!bad) return std::nullopt;
  // Name the bad sequence as a decoder would: how many bytes of it were
  // plausible before it broke, or that the text ends inside it.
  const std::size_t i = *bad;
  const std::size_t length = utf8_ill_formed_length(bytes, i);
  const auto lead = static_cast<unsigned char>(bytes[i]);
  if (lead >= 0xC2 && lead <= 0xF4 && i + length == bytes.size()) return incomplete(i);
  return invalid(length, i);
}

}  // namespace velmora::translation::detail
