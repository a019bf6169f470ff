/*
 * Pins down the name that stands for a tool inside a namespace, and the context entry that maps it
 * back to the original pair. Equal pairs must give equal names and share one entry.
 */
#include "translation/request/tool_name_context.h"

#include "common/sha256.h"
#include "support/protocol_support.h"

namespace velmora::translation {
namespace {

TEST(NamespacedToolName, IsPrefixAndFirstSixtyHexDigits) {
  ToolNameContext context;
  const std::string name = namespaced_tool_name("github", "create_issue", context);
  // The explicit length keeps the zero byte, where a plain literal would end: 6 + 1 + 12 = 19
  // bytes. The prefix of 3 plus 60 digits gives 63 characters.
  const std::string digest = sha256_hex(std::string("github\0create_issue", 19));
  EXPECT_EQ(name.size(), 63u);
  EXPECT_EQ(name, "vl_" + digest.substr(0, 60));
  ASSERT_EQ(context.namespaced_names.count(name), 1u);
  EXPECT_EQ(context.namespaced_names.at(name), (NamespacedName{"github", "create_issue"}));
}

TEST(NamespacedToolName, SeparatorKeepsSplitsApart) {
  // "ab" + "c" and "a" + "bc" must not collide: the zero byte separates them.
  ToolNameContext context;
  EXPECT_NE(namespaced_tool_name("ab", "c", context), namespaced_tool_name("a", "bc", context));
  EXPECT_EQ(context.namespaced_names.size(), 2u);
}

TEST(NamespacedToolName, SecondRecordReplacesFirst) {
  ToolNameContext context;
  const std::string first = namespaced_tool_name("ns", "t", context);
  const std::string second = namespaced_tool_name("ns", "t", context);
  EXPECT_EQ(first, second);
  EXPECT_EQ(context.namespaced_names.size(), 1u);
}

}  // namespace
}  // namespace velmora::translation
