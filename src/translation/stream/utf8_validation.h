#pragma once
// Strict UTF-8 validation with a decoder-style message naming the byte index of
// the first bad sequence. Internal to stream translation.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::translation::detail {

// Empty when `bytes` is valid UTF-8. Otherwise the message
// "invalid utf-8 sequence of N bytes from index I" (N = length of the maximal
// invalid prefix, 1 to 3) or "incomplete utf-8 byte sequence from index I"
// (the bytes end inside a sequence). I counts from the start of `bytes`.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace velmora::translation::detail
