/*
 * Checks the helpers that split "model:action" text, refuse bad actions, estimate tokens and write
 * a stream event. The action found by parse_gemini_operation goes into action_refusal, which gives
 * an error or nothing. The token tests feed JSON bodies of known length to the estimate, and some
 * also check the reply that carries it.
 */
#include "translation/gemini/gemini_operation.h"

#include <string>

#include <gtest/gtest.h>

#include "support/protocol_support.h"

namespace velmora::translation {
namespace {

using nlohmann::json;
using translation::test_support::j;

struct OperationCase {
  const char* operation;
  const char* model;
  bool stream;
  GeminiAction action;
};

// Without a colon the action is missing and the model is empty, not the whole text; a colon with
// nothing after it is unsupported instead. Matching is exact, so a capital G or a trailing space
// fails.
TEST(GeminiOperation, SplitsAtTheLastColon) {
  const OperationCase rows[] = {
      {"gemini-pro", "", false, GeminiAction::missing},
      {"gemini-2.5-flash:generateContent", "gemini-2.5-flash", false, GeminiAction::generate_content},
      {"a:b:generateContent", "a:b", false, GeminiAction::generate_content},
      {"tunedModels/x:streamGenerateContent", "tunedModels/x", true, GeminiAction::stream_generate_content},
      {":countTokens", "", false, GeminiAction::count_tokens},
      {"gemini-pro:GenerateContent", "gemini-pro", false, GeminiAction::unsupported},
      {"gemini-pro:countTokens ", "gemini-pro", false, GeminiAction::unsupported},
      {"gemini-pro:", "gemini-pro", false, GeminiAction::unsupported},
      {"m:streamGenerateContent:x", "m:streamGenerateContent", false, GeminiAction::unsupported},
      {"", "", false, GeminiAction::missing},
  };
  for (const auto& row : rows) {
    const GeminiOperation parsed = parse_gemini_operation(row.operation);
    EXPECT_EQ(parsed.model, row.model) << row.operation;
    EXPECT_EQ(parsed.stream, row.stream) << row.operation;
    EXPECT_EQ(parsed.action, row.action) << row.operation;
  }
}

// No colon gives 400, an unknown action after one gives 501, and a supported action gives no value
// at all.
TEST(GeminiOperation, RefusesMissingAndUnknownActions) {
  const auto missing = action_refusal(parse_gemini_operation("gemini-pro").action);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 400u);
  EXPECT_EQ(missing->message, "Invalid Gemini action");
  const auto unknown = action_refusal(parse_gemini_operation("gemini-pro:GenerateContent").action);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->status, 501u);
  EXPECT_EQ(unknown->message, "Unsupported Gemini action");
  for (const auto action :
       {GeminiAction::count_tokens, GeminiAction::generate_content, GeminiAction::stream_generate_content}) {
    EXPECT_FALSE(action_refusal(action).has_value());
  }
}

// Compact text of exactly `n` characters: {"k":"<n - 8 characters>"}.
json body_of_length(std::size_t n, const std::string& filler = "x") {
  std::string text;
  // Adding 8 to i, not subtracting it from n, keeps a small unsigned n from wrapping round.
  for (std::size_t i = 0; i + 8 < n; ++i) text += filler;
  return json{{"k", text}};
}

// The division rounds down, so 11 characters give 2 and 12 give 3; {} would give 0 and is raised
// to 1.
TEST(GeminiCountTokens, QuarterOfTheCompactCharactersAtLeastOne) {
  const std::pair<json, std::uint64_t> rows[] = {
      {j("{}"), 1},            // 2 characters
      {body_of_length(8), 2},  // {"k":""}
      {body_of_length(11), 2},
      {body_of_length(12), 3},
      {body_of_length(400), 100},
      {j("null"), 1},
      {j("[]"), 1},
  };
  for (const auto& [body, tokens] : rows) EXPECT_EQ(estimate_gemini_tokens(body), tokens) << body.dump();
}

TEST(GeminiCountTokens, CountsCharactersOfTheCompactForm) {
  // Two-byte characters count once each: 392 of them plus the 8 around them.
  EXPECT_EQ(estimate_gemini_tokens(body_of_length(400, "é")), 100u);
  // Whitespace the client sent is gone once the body is read and written back.
  const json spaced = json::parse("{ \"k\" :\n  \"\" ,  \"b\" : [ 1 , 2 ] }");  // {"b":[1,2],"k":""} = 18
  // 18 / 4 rounds down to 4; the 33 characters as sent would have given 8.
  EXPECT_EQ(estimate_gemini_tokens(spaced), 4u);
  EXPECT_EQ(count_tokens_reply(spaced), j(R"({"totalTokens":4})"));
  // The json type compares 4 and 4.0 as equal, so the integer type needs its own check.
  EXPECT_TRUE(count_tokens_reply(spaced)["totalTokens"].is_number_integer());
}

TEST(GeminiCountTokens, RecordedRequest) {
  // {"contents":[{"parts":[{"text":"Hello, world!"}],"role":"user"}]} is 65 characters.
  EXPECT_EQ(count_tokens_reply(translation::test_support::load_fixture("gemini/countTokens.request.json")),
            j(R"({"totalTokens":16})"));
}

// A blank line ends a server-sent event, so a newline inside the text must stay escaped or it
// would split the data line. Members come out sorted by name.
TEST(GeminiStreamEvent, OneDataLineAndABlankLine) {
  EXPECT_EQ(
      gemini_stream_event(j(R"({"usageMetadata":{"totalTokenCount":3},"candidates":[{"index":0,"text":"a\nb"}]})")),
      "data: {\"candidates\":[{\"index\":0,\"text\":\"a\\nb\"}],\"usageMetadata\":{\"totalTokenCount\":3}}\n\n");
}

}  // namespace
}  // namespace velmora::translation
