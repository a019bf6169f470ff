#include "common/sha256.h"

namespace velmora {
namespace {

TEST(Sha256Hex, MatchesKnownDigests) {
  struct Case {
    const char* label;
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // The zero byte is hashed, not taken as the end of the input.
      {"embedded zero byte", std::string("a\0b", 3),
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& c : cases) EXPECT_EQ(sha256_hex(c.input), c.digest) << c.label;
}

}  // namespace
}  // namespace velmora
