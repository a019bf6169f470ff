#include "common/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace velmora {
namespace {

TEST(Uuid, VersionFourLowerCaseHyphenated) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, Recogniser) {
  struct Case {
    const char* label;
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"valid", "3f2b8c1e-9d4a-4e7b-8f01-2a3b4c5d6e7f", true},
      {"upper case", "3F2B8C1E-9D4A-4E7B-8F01-2A3B4C5D6E7F", false},
      {"version 1", "3f2b8c1e-9d4a-1e7b-8f01-2a3b4c5d6e7f", false},
      {"bad variant", "3f2b8c1e-9d4a-4e7b-cf01-2a3b4c5d6e7f", false},
      {"hyphen moved", "3f2b8c1e9-d4a-4e7b-8f01-2a3b4c5d6e7f", false},
      {"short", "3f2b8c1e-9d4a-4e7b-8f01-2a3b4c5d6e7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid_v4(c.text), c.ok) << c.label;
}

}  // namespace
}  // namespace velmora
