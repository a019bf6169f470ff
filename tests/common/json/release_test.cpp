// Freeing a parsed tree leaves by leaves first: the value ends null whatever its
// shape, and a nesting past the parse limit (which only a program builds) is
// freed without the recursion running out of stack.

#include <gtest/gtest.h>

#include "common/json/access.h"

namespace velmora::translation {
namespace {

TEST(ReleaseJson, LeavesEveryShapeNull) {
  const struct {
    const char* label;
    const char* text;
  } cases[] = {
      {"null", "null"},
      {"scalar", "\"a text longer than the small-string buffer\""},
      {"empty containers", "{\"a\":[],\"b\":{}}"},
      {"nested request",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"tools":[{"name":"Read",)"
       R"("input_schema":{"type":"object","properties":{"p":{"type":"string"}},"required":["p"]}}]})"},
  };
  for (const auto& c : cases) {
    Result<Json> parsed = parse_json_document(c.text);
    ASSERT_TRUE(parsed.ok()) << c.label;
    release_json(*parsed);
    EXPECT_TRUE(parsed->is_null()) << c.label;
  }
}

TEST(ReleaseJson, FreesNestingFarPastTheParseLimit) {
  Json deep = Json::array();
  Json* tip = &deep;
  for (int i = 0; i < 200000; ++i) {
    tip->push_back(i % 2 == 0 ? Json::object() : Json::array());
    tip = &tip->back();
    if (tip->is_object()) tip = &((*tip)["k"] = Json::array());
  }
  release_json(deep);
  EXPECT_TRUE(deep.is_null());
}

}  // namespace
}  // namespace velmora::translation
