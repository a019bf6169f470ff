/*
 * Checks the record that holds a translated reply: how a new one starts, how its ID and time are
 * made, and which tool calls pass its check. The stamp comes from the caller or, when none is
 * given, from a fresh UUID and the clock. An accumulator wraps such a record together with tool
 * names, formats and progress state that starts out empty.
 */
#include "translation/response/reply_record.h"

#include <chrono>

#include "common/uuid.h"

#include "support/protocol_support.h"

namespace velmora::translation {
namespace {

TEST(ReplyRecord, NewRecordStartsEmpty) {
  const ReplyRecord record = new_response_record("gpt-x", ReplyStamp{"resp_abc", 42});
  EXPECT_EQ(record.id, "resp_abc");
  EXPECT_EQ(record.model, "gpt-x");
  EXPECT_TRUE(record.items.empty());
  // The word starts as stop and not as an empty string, so a record that is never given one reads
  // as a normal end.
  EXPECT_EQ(record.finish_reason, "stop");
  EXPECT_EQ(record.usage, UsageCounts{});
  EXPECT_EQ(record.created, 42);
}

TEST(ReplyRecord, ResponseIdIsPrefixedHexWithoutHyphens) {
  // The 36 characters lose 4 hyphens, which leaves 32, and the prefix adds 5 to make 37. Capital
  // letters are lowered too.
  const std::string id = make_response_id("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  EXPECT_EQ(id, "resp_3f2504e04f8941d39a0c0305e82c3301");
  EXPECT_EQ(id.size(), 37u);
}

TEST(ReplyRecord, FreshRecordsHaveTheirOwnIdAndTheCurrentTime) {
  const auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The clock is read before and after both records are made, so their times must lie between the
  // readings; equal seconds pass.
  const std::int64_t before = seconds_now();
  const ReplyRecord a = new_response_record("m");
  const ReplyRecord b = new_response_record("m");
  const std::int64_t after = seconds_now();
  for (const ReplyRecord* record : {&a, &b}) {
    // The length must hold before the digits are cut up, because substr throws when its start lies
    // past the end.
    ASSERT_EQ(record->id.size(), 37u) << record->id;
    ASSERT_TRUE(record->id.starts_with("resp_")) << record->id;
    // The 32 digits are a version-4 UUID without its hyphens.
    const std::string hex = record->id.substr(5);
    const std::string uuid = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                             hex.substr(16, 4) + "-" + hex.substr(20);
    EXPECT_TRUE(is_uuid_v4(uuid)) << record->id;
    EXPECT_GE(record->created, before);
    EXPECT_LE(record->created, after);
    EXPECT_EQ(record->finish_reason, "stop");
    EXPECT_TRUE(record->items.empty());
  }
  EXPECT_NE(a.id, b.id);
}

TEST(ReplyAccumulator, NewAccumulatorHoldsFreshRecordAndFormats) {
  ToolNameContext names;
  names.custom_tools.insert("apply_patch");
  // The upstream format comes before the client format and both have the same type, so swapped
  // arguments would still compile. Two different values make a swap visible.
  const ReplyAccumulator acc =
      new_reply_accumulator("m", test_support::fixed_stamp(), names, ApiFormat::messages, ApiFormat::responses);
  EXPECT_EQ(acc.reply.id, test_support::fixed_stamp().id);
  EXPECT_EQ(acc.reply.model, "m");
  EXPECT_EQ(acc.tool_names.custom_tools.count("apply_patch"), 1u);
  EXPECT_TRUE(acc.open_outputs.empty());
  EXPECT_EQ(acc.sequence_number, 0u);
  EXPECT_EQ(acc.total_bytes, 0u);
  EXPECT_FALSE(acc.finished);
  EXPECT_FALSE(acc.completion_seen);
  EXPECT_EQ(acc.upstream_format, ApiFormat::messages);
  EXPECT_EQ(acc.client_format, ApiFormat::responses);
}

// The check covers name and arguments as well as the ID. It goes in item order, so bad arguments
// in the first call are reported ahead of a missing ID in the second.
TEST(MissingToolCallIdError, ChecksEveryToolCallInOrder) {
  struct Case {
    const char* label;
    std::vector<ReplyItem> items;
    const char* error;  // nullptr: passes
  };
  const char* kMissing = "Upstream tool call is missing its ID or name";
  const char* kArgs = "Upstream returned incomplete or invalid tool arguments";
  // Arguments may be any JSON value with spaces around it, but no other text may follow. The last
  // row is well-formed, yet its 200 nested arrays are refused for their depth.
  const Case cases[] = {
      {"no items", {}, nullptr},
      {"text is not examined", {ReplyItem::text("")}, nullptr},
      {"empty object", {ReplyItem::tool_call("c1", "f", "{}")}, nullptr},
      {"array and number pass",
       {ReplyItem::tool_call("c1", "f", "[1]"), ReplyItem::tool_call("c2", "g", " 5 ")},
       nullptr},
      {"null passes", {ReplyItem::tool_call("c1", "f", "null")}, nullptr},
      {"empty arguments", {ReplyItem::tool_call("c1", "f", "")}, kArgs},
      {"truncated arguments", {ReplyItem::tool_call("c1", "f", "{\"a\":")}, kArgs},
      {"trailing text", {ReplyItem::tool_call("c1", "f", "{} x")}, kArgs},
      {"missing id", {ReplyItem::tool_call("", "f", "{}")}, kMissing},
      {"missing name", {ReplyItem::tool_call("c1", "", "{}")}, kMissing},
      {"first failure wins", {ReplyItem::tool_call("c1", "f", "nope"), ReplyItem::tool_call("", "g", "{}")}, kArgs},
      {"too deeply nested", {ReplyItem::tool_call("c1", "f", std::string(200, '[') + std::string(200, ']'))}, kArgs},
  };
  for (const Case& c : cases) {
    ReplyRecord record = new_response_record("m", test_support::fixed_stamp());
    record.items = c.items;
    const Status status = missing_tool_call_id_error(record);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << c.label << ": " << status.error().message;
    } else {
      ASSERT_FALSE(status.ok()) << c.label;
      EXPECT_EQ(status.error().message, c.error) << c.label;
    }
  }
}

}  // namespace
}  // namespace velmora::translation
