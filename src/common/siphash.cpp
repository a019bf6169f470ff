/*
 * Hashes a byte string under a 128-bit key by seeding four state words from it, mixing in each
 * whole eight-byte block and then one closing block. Both public functions instantiate the same
 * template and differ only in round counts, so a change to the core alters both hashes.
 */
#include "common/siphash.h"

#include <bit>

namespace velmora {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// Assembled byte by byte from the highest index down, so the result depends on neither the host's
// byte order nor the alignment of `p`.
std::uint64_t load_le64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

template <int kCompression, int kFinalization>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le64(bytes.data() + i);
    s.v3 ^= m;
    for (int r = 0; r < kCompression; ++r) s.round();
    s.v0 ^= m;
  }
  // The last block: the remaining bytes, and the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
  // At most seven bytes remain, so they never reach the length byte: for 11 bytes, bytes 8, 9 and
  // 10 land at shifts 0, 8 and 16, below the 11 at shift 56.
  for (std::size_t i = bytes.size(); i > whole; --i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i - 1])) << (8 * (i - 1 - whole));
  }
  s.v3 ^= last;
  for (int r = 0; r < kCompression; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xFF;
  for (int r = 0; r < kFinalization; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return siphash<1, 3>(k0, k1, bytes);
}

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return siphash<2, 4>(k0, k1, bytes);
}

}  // namespace velmora
