#include "common/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

std::string counting_bytes(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(i));
  return out;
}

// The reference key 00 01 .. 0f.
constexpr std::uint64_t kRefK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kRefK1 = 0x0f0e0d0c0b0a0908ULL;

// Vectors of the SipHash paper and its reference implementation (vectors.h):
// messages 00 01 .. (n-1) under the reference key.
TEST(SipHash24, ReferenceVectors) {
  struct Row {
    std::size_t length;
    std::uint64_t expected;
  } rows[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL}, {15, 0xa129ca6149be45e5ULL},  // the paper's worked example
  };
  for (const Row& row : rows) {
    EXPECT_EQ(siphash24(kRefK0, kRefK1, counting_bytes(row.length)), row.expected) << "length " << row.length;
  }
}

// SipHash-1-3 with both keys zero, the fingerprint's setting. Expected values
// come from CPython 3.11, whose bytes hash is SipHash-1-3 keyed with zeros
// under PYTHONHASHSEED=0 (hash(b) % 2**64): an independent implementation.
// Lengths cover the empty tail, every tail length class and several blocks.
TEST(SipHash13, ZeroKeyVectors) {
  struct Row {
    const char* label;
    std::string message;
    std::uint64_t expected;
  } rows[] = {
      {"one zero byte", std::string(1, '\0'), 7541581120933061747ULL},
      {"one byte 01", "\x01", 4952851536318644461ULL},
      {"3 bytes", counting_bytes(3), 5569996484167262381ULL},
      {"7 bytes", counting_bytes(7), 3389392686435873370ULL},
      {"one whole block", counting_bytes(8), 16921169381604339434ULL},
      {"block and one byte", counting_bytes(9), 8471974163824919394ULL},
      {"15 bytes", counting_bytes(15), 17514137373579004394ULL},
      {"two blocks", counting_bytes(16), 9904005486622393783ULL},
      {"63 bytes", counting_bytes(63), 4061470857350050649ULL},
      {"text", "hello", 16350172494705860510ULL},
      {"text with 0xFF terminator", "[[],[],[],{}]\xff", 7973470752553796625ULL},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(siphash13(0, 0, row.message), row.expected) << row.label;
  }
}

TEST(SipHash13, KeyAndRoundsMatter) {
  const std::string m = counting_bytes(15);
  EXPECT_NE(siphash13(kRefK0, kRefK1, m), siphash13(0, 0, m));
  EXPECT_NE(siphash13(kRefK0, kRefK1, m), siphash24(kRefK0, kRefK1, m));
}

}  // namespace
}  // namespace velmora
