/*
 * Checks what routing reads out of a request body: the prompt text, the need for tools or vision,
 * and a size estimate. inspect_request_shape yields all of these together, and two of its building
 * blocks are tested alone: collect_request_text, which appends to a buffer under a shared
 * character budget, and estimate_request_tokens, which counts units. Four units make one token,
 * rounded up, with a minimum of one. Malformed or unexpected members count as absent instead of
 * raising an error.
 */
#include "gateway/pipeline/request_inspection.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::gateway {
namespace {

using nlohmann::json;

json user(json content) {
  return {{"role", "user"}, {"content", std::move(content)}};
}
json text_part(std::string text) {
  return {{"type", "text"}, {"text", std::move(text)}};
}

// Nests `inner` `levels` arrays deep.
json nested(json inner, int levels) {
  // Each pass wraps the value once more, so two levels around "deep" give [["deep"]]. json::array
  // states the wrap explicitly, since a bare one-element brace list is open to being read as a
  // plain copy.
  for (int i = 0; i < levels; ++i) inner = json::array({std::move(inner)});
  return inner;
}

TEST(InspectRequestShape, EmptyBodyHasNoFeatures) {
  const RequestFeatures f = inspect_request_shape(json::object(), "responses");
  EXPECT_EQ(f.prompt, "");
  EXPECT_EQ(f.endpoint, "responses");
  EXPECT_FALSE(f.requested_model.has_value());
  EXPECT_FALSE(f.requires_tools);
  EXPECT_FALSE(f.requires_vision);
  // Nothing was counted, yet the estimate is 1 because it does not go below one token.
  EXPECT_EQ(f.estimated_context_tokens, 1u);
}

TEST(InspectRequestShape, ModelOnlyWhenText) {
  EXPECT_EQ(inspect_request_shape({{"model", "m1"}}, "messages").requested_model, "m1");
  // A number is not turned into text; the model counts as not given.
  EXPECT_FALSE(inspect_request_shape({{"model", 7}}, "messages").requested_model.has_value());
}

// The prompt is looked for in messages, then input, then prompt. Within a list the latest user
// turn with usable text wins, and turns holding just tool results or white space are stepped over.
TEST(InspectRequestShape, PromptSelection) {
  // Sizes chosen around the 4000-character limit. One 5000-character text is cut to 4000; with two
  // parts of 3000, the first takes 3000 and the joining space 1, which leaves 999 for the second.
  const std::string long_text(5000, 'x');
  const std::string a3000(3000, 'a');
  const std::string b3000(3000, 'b');
  // Two rows fix the depth limit: text inside eight nested arrays is collected, while at nine it
  // is dropped and the earlier turn "outer" is used. The white space row includes U+3000, the
  // ideographic space, so the blank test is not limited to ASCII. Text that is kept is not
  // trimmed.
  struct Row {
    const char* label;
    json body;
    std::string prompt;
  } rows[] = {
      {"latest user message",
       {{"messages", {user("first"), {{"role", "assistant"}, {"content", "no"}}, user("second")}}},
       "second"},
      {"tool result only is skipped",
       {{"messages", {user("earlier"), user(json::array({{{"type", "tool_result"}, {"content", "r"}}}))}}},
       "earlier"},
      {"white space only is skipped", {{"messages", {user("earlier"), user(" \t\xe3\x80\x80\n")}}}, "earlier"},
      {"capital User is not a user",
       {{"messages", {user("earlier"), {{"role", "User"}, {"content", "nope"}}}}},
       "earlier"},
      {"non-object turns are passed over", {{"messages", {user("ok"), 5, "text"}}}, "ok"},
      {"string parts joined by a space", {{"messages", {user(json::array({"a", "b"}))}}}, "a b"},
      {"kept untrimmed", {{"messages", {user("  hi  ")}}}, "  hi  "},
      {"output_text adds nothing",
       {{"messages", {user(json::array({{{"type", "output_text"}, {"text", "o"}}, text_part("t")}))}}},
       "t"},
      {"input_text parts", {{"input", {user(json::array({{{"type", "input_text"}, {"text", "hey"}}}))}}}, "hey"},
      {"input as a string", {{"input", "hello"}}, "hello"},
      {"input without a user item falls to prompt",
       {{"input", {{{"role", "assistant"}, {"content", "a"}}}}, {"prompt", "x"}},
       "x"},
      {"messages without a user fall to input",
       {{"messages", {{{"role", "system"}, {"content", "s"}}}}, {"input", "from input"}},
       "from input"},
      {"long text cut to 4000", {{"messages", {user(long_text)}}}, std::string(4000, 'x')},
      {"second part gets what is left",
       {{"messages", {user(json::array({text_part(a3000), text_part(b3000)}))}}},
       a3000 + " " + std::string(999, 'b')},
      {"nine levels below content is not collected", {{"messages", {user("outer"), user(nested("deep", 9))}}}, "outer"},
      {"eight levels below content is collected", {{"messages", {user(nested("deep", 8))}}}, "deep"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(inspect_request_shape(row.body, "chat/completions").prompt, row.prompt) << row.label;
  }
}

TEST(CollectRequestText, CountsCharactersNotBytes) {
  std::string buffer;
  std::size_t budget = 3;
  // The input holds characters of 2, 3 and 4 bytes, then z. A budget of 3 covers the first three
  // characters, which are 9 bytes, and z is left out; no character is cut in the middle.
  collect_request_text("\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80z", buffer, budget);
  EXPECT_EQ(buffer, "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
  EXPECT_EQ(budget, 0u);
}

TEST(CollectRequestText, JoiningSpaceCostsOne) {
  std::string buffer = "a";
  std::size_t budget = 1;
  // The buffer already holds text, so a space goes in before the new part and uses up the one
  // character left. None of "bc" fits, and the trailing space stays.
  collect_request_text("bc", buffer, budget);
  EXPECT_EQ(buffer, "a ");
  EXPECT_EQ(budget, 0u);
}

TEST(InspectRequestShape, ToolsAndVision) {
  const json image = {{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}};
  // Tools are required only by a non-empty array. An image counts when it is reached from messages
  // or input through arrays and "content" members; one under "parts" or "meta", or in system, does
  // not. Files and documents are not images.
  struct Row {
    const char* label;
    json body;
    bool tools;
    bool vision;
  } rows[] = {
      {"tools array", {{"tools", {{{"type", "function"}}}}}, true, false},
      {"empty tools", {{"tools", json::array()}}, false, false},
      {"tools object", {{"tools", {{"a", 1}}}}, false, false},
      {"image in message content", {{"messages", {user(json::array({text_part("t"), image}))}}}, false, true},
      {"image deep in content members",
       {{"messages", {{{"role", "tool"}, {"content", {{{"type", "tool_result"}, {"content", {image}}}}}}}}},
       false,
       true},
      {"input_image in input", {{"input", {{{"type", "input_image"}, {"image_url", "u"}}}}}, false, true},
      {"anthropic image", {{"messages", {user(json::array({{{"type", "image"}}}))}}}, false, true},
      {"input_file is no image", {{"input", {{{"type", "input_file"}}}}}, false, false},
      {"document is no image", {{"messages", {user(json::array({{{"type", "document"}}}))}}}, false, false},
      {"image outside input and messages", {{"system", {image}}}, false, false},
      {"image under a non-content member", {{"messages", {{{"role", "user"}, {"parts", {image}}}}}}, false, false},
      {"content below a non-content member",
       {{"messages", {{{"role", "user"}, {"parts", {{"content", {image}}}}}}}},
       false,
       false},
      {"image beside a content member",
       {{"messages", {user(json::array({{{"meta", image}, {"content", "t"}}}))}}},
       false,
       false},
      {"messages itself an image part", {{"messages", image}}, false, true},
      {"image in input content after text", {{"input", {{{"content", {text_part("t"), image}}}}}}, false, true},
  };
  for (const Row& row : rows) {
    const RequestFeatures f = inspect_request_shape(row.body, "chat/completions");
    EXPECT_EQ(f.requires_tools, row.tools) << row.label;
    EXPECT_EQ(f.requires_vision, row.vision) << row.label;
  }
}

TEST(EstimateRequestTokens, Units) {
  // Worked rows: two non-ASCII characters at 4 units each plus "a" make 9, four scalars at 4 each
  // make 16, and the name "ab" plus the value "c" make 3. An image part has a flat cost, so its
  // 100000-character URL adds nothing. The literal is split before "a" because a hex escape takes
  // in every hex digit that follows, and "a" is one.
  struct Row {
    const char* label;
    json value;
    std::uint64_t units;
  } rows[] = {
      {"ascii string", "abcd", 4},
      {"non-ascii characters count 4",
       "\xc3\xa9\xe4\xb8\xad"
       "a",
       9},
      {"scalars", json::array({nullptr, true, 1.5, 7}), 16},
      {"empty array and object", json::array({json::array(), json::object()}), 0},
      {"object names count in bytes", {{"ab", "c"}}, 3},
      {"image part is 4096 whatever inside",
       {{"type", "image_url"}, {"image_url", {{"url", std::string(100000, 'x')}}}},
       4096},
      {"input_image", {{"type", "input_image"}}, 4096},
  };
  for (const Row& row : rows) EXPECT_EQ(estimate_request_tokens(row.value), row.units) << row.label;
}

TEST(InspectRequestShape, ContextTokens) {
  // Units are divided by 4 and rounded up: 19 units give 5 tokens, 8 give 2, and 18 give 5. In the
  // six-member row the empty messages add 0, the four texts 4 each, and the tools object 2. A
  // tools object is counted here (4 + 12 = 16 units, 4 tokens) even though it does not set
  // requires_tools.
  struct Row {
    const char* label;
    json body;
    std::uint64_t tokens;
  } rows[] = {
      // "role" 4 + "user" 4 + "content" 7 + "abcd" 4 = 19 units.
      {"one user message", {{"messages", {user("abcd")}}}, 5},
      {"exactly divisible", {{"prompt", "abcdefgh"}}, 2},
      {"other members are not counted", {{"prompt", "abcd"}, {"stream", true}, {"max_tokens", 100}}, 1},
      {"six members add up",
       {{"messages", json::array()},
        {"input", "abcd"},
        {"instructions", "abcd"},
        {"system", "abcd"},
        {"tools", {{"k", "v"}}},
        {"prompt", "abcd"}},
       5},  // 16 + 2 = 18 units
      {"tools object is counted", {{"tools", {{"name", "abcdefghijkl"}}}}, 4},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(inspect_request_shape(row.body, "responses").estimated_context_tokens, row.tokens) << row.label;
  }
}

}  // namespace
}  // namespace velmora::gateway
