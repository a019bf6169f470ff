#pragma once
// Locale-free Unicode lower-casing of UTF-8 text.

#include <string>
#include <string_view>

namespace velmora {

// Returns `text` with the full default Unicode lower-case mapping applied:
// ASCII folds directly, other scripts follow the Unicode tables (U+0130 becomes
// "i" and a combining dot; a capital sigma at the end of a word becomes the final
// form). Bytes that are not well-formed UTF-8 are copied unchanged. Never fails;
// thread-safe (constant tables only).
std::string to_lower_utf8(std::string_view text);

}  // namespace velmora
