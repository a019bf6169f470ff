#pragma once
// SHA-256 digests written as lowercase hexadecimal text.

#include <string>
#include <string_view>

namespace velmora {

// The SHA-256 digest of `bytes` as 64 lowercase hexadecimal digits. Cannot fail;
// thread-safe.
std::string sha256_hex(std::string_view bytes);

}  // namespace velmora
