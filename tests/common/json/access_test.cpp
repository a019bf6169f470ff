// Member lookup walks the object's map in the map's own order: a name must be
// found wherever it sorts, whichever bytes it differs in.

#include "common/json/access.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::translation {
namespace {

using namespace std::string_literals;

// Names that differ in their first byte, in a later byte, only in length, in
// bytes past ASCII (which sort after every ASCII byte), or hold a NUL.
const std::vector<std::string> kNames = {
    "",     "a",        "ab",         "abc",         "b",        "ba",           "\x7F",    "\x80",
    "\xFF", "\xC3\xA9", "\xC3",       "e",           "a\0b"s,    "a\0"s,         "\0"s,     "type",
    "text", "tool",     "tools",      "tool_choice", "toolz",    "tool\xC3\xA9", "content", "cache_control",
    "role", "model",    "max_tokens", "messages",    "metadata",
};

TEST(FindMember, FindsEveryPresentNameAndNoAbsentOne) {
  // Every other name present, so that each absent one sorts between present ones.
  for (std::size_t parity = 0; parity < 2; ++parity) {
    Json object = Json::object();
    for (std::size_t i = parity; i < kNames.size(); i += 2) object[kNames[i]] = i;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      const Json* found = find_member(object, kNames[i]);
      if (i % 2 == parity) {
        ASSERT_NE(found, nullptr) << "name #" << i;
        EXPECT_EQ(*found, i) << "name #" << i;
      } else {
        EXPECT_EQ(found, nullptr) << "name #" << i;
      }
    }
  }
}

TEST(FindMember, NonObjectsHaveNoMembers) {
  for (const Json& value : {Json(), Json::array({"a"}), Json("a"), Json(1)}) {
    EXPECT_EQ(find_member(value, "a"), nullptr) << value.dump();
  }
  EXPECT_EQ(find_member(nullptr, "a"), nullptr);
}

}  // namespace
}  // namespace velmora::translation
