/*
 * Checks the conversion of a chat completion reply into a Gemini reply. Each table row pairs a
 * chat body with the expected Gemini JSON, most of it built by gemini() into named strings, and
 * ReplyTest converts the one and compares it with the other. Separate tests cover what the table
 * cannot show: the error text, the order of members once written, and a recorded reply with tool
 * calls.
 */
#include "translation/gemini/reply_bridge.h"

#include <string>

#include <gtest/gtest.h>

#include "common/json/access.h"
#include "common/json/writer.h"
#include "support/protocol_support.h"

namespace velmora::translation {
namespace {

using nlohmann::json;
using translation::test_support::j;
using translation::test_support::load_fixture;
using velmora::json::compact_json;

struct ReplyCase {
  const char* label;
  const char* chat;
  const char* gemini;  // the expected reply, or "" when the conversion must fail
};

class ReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTest, Converts) {
  auto result = chat_response_to_gemini(j(GetParam().chat));
  if (std::string(GetParam().gemini).empty()) {
    // The streamed text is evaluated only when the check fails, that is, when a value exists to be
    // read.
    EXPECT_FALSE(result.ok()) << result.value().dump();
    return;
  }
  // Must stop the test here, since the next line reads a value that a failed conversion does not
  // have.
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value(), j(GetParam().gemini)) << result.value().dump();
}

// The usage members are present as null, not left out, when the chat reply has no usage.
constexpr const char* kNullUsage =
    R"("usageMetadata":{"candidatesTokenCount":null,"promptTokenCount":null,"totalTokenCount":null})";

// Wraps the parts in the single candidate, index 0 and role model, that a converted reply holds.
// `parts` and `usage` are pasted in as raw JSON, so `parts` needs its own brackets and `usage` its
// own member name; `finish` is put between quotes here.
std::string gemini(const std::string& parts, const std::string& finish, const std::string& usage = kNullUsage) {
  return R"({"candidates":[{"content":{"parts":)" + parts + R"(,"role":"model"},"finishReason":")" + finish +
         R"(","index":0}],)" + usage + "}";
}

// The rows keep c_str() pointers into these strings, so they have to live at namespace scope, for
// as long as the tests run.
const std::string kEmptyStop = gemini("[]", "STOP");
const std::string kEmptyText = gemini(R"([{"text":""}])", "STOP");
// Arguments arrive as JSON text and leave as parsed JSON: "{\"a\": 1}" becomes {"a":1} and "[]"
// stays an array.
const std::string kTextAndTwoCalls = gemini(
    R"([{"text":"hi"},{"functionCall":{"args":{"a":1},"id":"c1","name":"f"}},
        {"functionCall":{"args":[],"id":"c2","name":"g"}}])",
    "STOP");
// A missing id or name becomes null and the numeric id 7 is kept as a number. Arguments that are
// missing, or an object where a string is expected, become {}.
const std::string kLooseCalls = gemini(
    R"([{"functionCall":{"args":{},"id":null,"name":null}},{"functionCall":{"args":{},"id":7,"name":"g"}}])", "STOP");
const std::string kLength = gemini("[]", "MAX_TOKENS");
const std::string kSafety = gemini("[]", "SAFETY");
const std::string kPromptOnly = gemini(
    "[]", "STOP", R"("usageMetadata":{"candidatesTokenCount":null,"promptTokenCount":12,"totalTokenCount":null})");
// Values of the wrong type or sign pass through unchanged; nothing is parsed, rounded or added up.
const std::string kUsageAsFound =
    gemini("[]", "STOP", R"("usageMetadata":{"candidatesTokenCount":"2","promptTokenCount":1.5,"totalTokenCount":-1})");

// Only the first choice counts, and a reply without one fails. Empty arguments text fails like
// broken JSON, while absent arguments do not. Finish reasons match exactly: "length" gives
// MAX_TOKENS, but "LENGTH", "tool_calls" and no reason at all give STOP. Empty content still makes
// a text part; null, missing or array content makes none.
INSTANTIATE_TEST_SUITE_P(
    Bridge, ReplyTest,
    ::testing::Values(
        ReplyCase{"empty_choices_fail", R"({"choices":[]})", ""}, ReplyCase{"no_choices_fail", R"({"id":"x"})", ""},
        ReplyCase{"reply_not_object_fails", R"([{"message":{}}])", ""},
        ReplyCase{"null_content_no_calls", R"({"choices":[{"message":{"content":null}}]})", kEmptyStop.c_str()},
        ReplyCase{"missing_message", R"({"choices":[{"finish_reason":"stop"}]})", kEmptyStop.c_str()},
        ReplyCase{"array_content_adds_nothing", R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}]})",
                  kEmptyStop.c_str()},
        ReplyCase{"empty_text_is_one_part", R"({"choices":[{"message":{"content":""}}]})", kEmptyText.c_str()},
        ReplyCase{"text_then_two_calls_in_order",
                  R"({"choices":[{"finish_reason":"tool_calls","message":{"content":"hi","tool_calls":[
                      {"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\": 1}"}},
                      {"id":"c2","type":"function","function":{"name":"g","arguments":"[]"}}]}},
                     {"message":{"content":"second choice is ignored"}}]})",
                  kTextAndTwoCalls.c_str()},
        ReplyCase{"call_without_id_or_name_and_missing_arguments",
                  R"({"choices":[{"message":{"tool_calls":[{"function":{}},
                      {"id":7,"function":{"name":"g","arguments":{"a":1}}}]}}]})",
                  kLooseCalls.c_str()},
        ReplyCase{"empty_arguments_fail",
                  R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":""}}]}}]})",
                  ""},
        ReplyCase{
            "broken_arguments_fail",
            R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":"{\"a\":"}}]}}]})",
            ""},
        ReplyCase{"length_is_max_tokens", R"({"choices":[{"finish_reason":"length","message":{}}]})", kLength.c_str()},
        ReplyCase{"content_filter_is_safety", R"({"choices":[{"finish_reason":"content_filter"}]})", kSafety.c_str()},
        ReplyCase{"other_reason_is_stop", R"({"choices":[{"finish_reason":"LENGTH"}]})", kEmptyStop.c_str()},
        ReplyCase{"prompt_tokens_only", R"({"choices":[{}],"usage":{"prompt_tokens":12}})", kPromptOnly.c_str()},
        ReplyCase{"usage_values_copied_as_found",
                  R"({"choices":[{}],"usage":{"prompt_tokens":1.5,"completion_tokens":"2","total_tokens":-1,
                      "prompt_tokens_details":{"cached_tokens":1}}})",
                  kUsageAsFound.c_str()}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(GeminiReplyBridge, NoCompletionMessage) {
  auto result = chat_response_to_gemini(j(R"({"choices":[]})"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "Upstream returned no completion");
}

// Comparing json values ignores the order of members, so this test compares the written text.
// Names are sorted at every level, for example args, id, name, while the parts array keeps text
// before calls.
TEST(GeminiReplyBridge, WrittenMembersFollowNameOrder) {
  auto result = chat_response_to_gemini(j(R"({"choices":[{"message":{"content":"x","tool_calls":[
      {"id":"c","function":{"name":"f","arguments":"{}"}}]}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(compact_json(result.value()),
            R"({"candidates":[{"content":{"parts":[{"text":"x"},{"functionCall":{"args":{},"id":"c","name":"f"}}],)"
            R"("role":"model"},"finishReason":"STOP","index":0}],)"
            R"("usageMetadata":{"candidatesTokenCount":2,"promptTokenCount":1,"totalTokenCount":3}})");
}

// Both calls must keep their ids and their order, and each arguments string must come out as an
// object. The finish reason is STOP although the reply ends in tool calls.
TEST(GeminiReplyBridge, RecordedToolCallReply) {
  auto result = chat_response_to_gemini(load_fixture("upstream/chat-completions/reply-tool-calls.json"));
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value(), j(R"({"candidates":[{"content":{"parts":[
      {"functionCall":{"args":{"city":"Edinburgh","country":"GB","units":"c"},"id":"call_fdNz3vOBKYgOIpMdWotB9MjY","name":"GetWeatherArgs"}},
      {"functionCall":{"args":{"exchange":"NASDAQ","ticker":"AAPL"},"id":"call_h1DWI1POMJLb0KwIyQHWXD4p","name":"get_stock_price"}}],
      "role":"model"},"finishReason":"STOP","index":0}],
      "usageMetadata":{"candidatesTokenCount":60,"promptTokenCount":149,"totalTokenCount":209}})"));
}

}  // namespace
}  // namespace velmora::translation
