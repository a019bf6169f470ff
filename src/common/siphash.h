#pragma once
// SipHash (Aumasson and Bernstein): a keyed 64-bit hash of a byte string.
// SipHash-1-3 keys the routing fingerprint; SipHash-2-4 is the variant the
// reference vectors are published for, computed by the same core. The 128-bit
// key is given as two 64-bit words, each read little-endian from its 8 bytes.
// Pure and thread-safe.

#include <cstdint>
#include <string_view>

namespace velmora {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace velmora
