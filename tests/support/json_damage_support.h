#pragma once
// Damaged copies of JSON texts, for the tests that hold a fast reader against
// the parser: one to three edits, each replacing, dropping or inserting one
// byte drawn from `bytes`, or cutting the text short.

#include <random>
#include <string>
#include <string_view>

namespace velmora::test_support {

inline std::string damage_json_text(std::string text, std::mt19937& rng, std::string_view bytes) {
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < edits && !text.empty(); ++i) {
    const std::size_t at = rng() % text.size();
    switch (rng() % 4) {
      case 0:
        text[at] = bytes[rng() % bytes.size()];
        break;
      case 1:
        text.erase(at, 1);
        break;
      case 2:
        text.insert(at, 1, bytes[rng() % bytes.size()]);
        break;
      default:
        text.resize(at);
        break;
    }
  }
  return text;
}

}  // namespace velmora::test_support
