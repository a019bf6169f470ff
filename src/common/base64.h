#pragma once
// Standard base64 (RFC 4648 alphabet, '=' padding), as the protected credential
// values and the update signatures carry it.

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

std::string base64_encode(std::string_view bytes);

// The bytes of `text`, or nullopt when it is not canonical base64: empty, a length
// that is not a multiple of 4, a character outside the alphabet, padding that is
// not at the end, or padding bits that are not zero (only one text decodes to any
// given bytes). Thread-safe.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velmora
