/*
 * Checks how conversations built from content parts become the message list and system list of
 * three API formats. Small builders create the parts, render runs the conversion and folds success
 * or failure into one string, and a table compares that string with the expected JSON or error
 * text. A second test feeds malformed tool arguments holding multi-byte characters and demands an
 * error message that is still valid UTF-8. Because the table compares text, expected JSON must be
 * compact with its object keys in alphabetical order.
 */
#include "translation/request/render_conversation.h"

#include "common/json/access.h"
#include "common/json/writer.h"
#include "common/utf8.h"
#include "support/protocol_support.h"

namespace velmora::translation {
namespace {

using velmora::json::compact_json;
// The whole sentence is spelled out here instead of being taken from the converter, so a change in
// its wording makes the refusal cases fail. Callers supply just the words in the middle.
std::string unsupported(const std::string& feature) {
  return "Cross-protocol conversion does not support " + feature +
         ". Use a model with the client's native API for this feature.";
}

// The texts are the literals of the cases, which outlive the parts.
ContentPart text(std::string_view t) {
  return ContentPart{ContentPart::Text{t}};
}
ContentPart image(std::string url) {
  return ContentPart{ContentPart::Image{std::move(url)}};
}
// args stays unparsed text, so a case can pass an empty string or "[]" as well as an object. Chat
// and responses output repeats that text as a string, while messages output holds it parsed, "{}"
// becoming {}. That is why empty arguments pass for chat and fail for messages.
ContentPart call(std::string_view id, std::string_view name, std::string args) {
  return ContentPart{ContentPart::ToolCall{id, name, std::move(args)}};
}
// content may itself hold results, which is how the refused nesting is built. is_error comes out
// as a flag for messages, but as a "Tool error: " prefix on the text for chat and responses.
ContentPart result(std::string_view id, std::vector<ContentPart> content, bool is_error = false) {
  return ContentPart{ContentPart::ToolResult{id, std::move(content), is_error}};
}

// {"messages":[...],"system":[...]} or the error text.
std::string render(const std::vector<ConversationMessage>& messages, ApiFormat upstream) {
  const auto rendered = render_conversation(messages, upstream);
  // A refused conversation yields its message in place of JSON, so one string comparison covers
  // both outcomes. The check has to come before the value is read.
  if (!rendered.ok()) return rendered.error().message;
  return compact_json(nlohmann::json{{"messages", rendered->messages}, {"system", rendered->system}});
}

struct Case {
  const char* label;
  std::vector<ConversationMessage> messages;
  ApiFormat upstream;
  // Holds compact JSON, an exact error text, or the marker <reader error>, which makes the loop
  // look for a fragment instead of comparing the whole string.
  std::string expected;
};

// Chat needs separate tool messages, so text before a result is flushed first, but calls wait for
// their own message: call c1 followed by result r gives the tool message for r, then the assistant
// message with c1. Responses keeps the order of the parts: text a, call c, text b become an
// assistant message, a function_call item and another assistant message.
TEST(RenderConversation, PlacesToolCallsAndResultsPerTarget) {
  const auto chat = ApiFormat::chat_completions;
  const auto resp = ApiFormat::responses;
  const auto msg = ApiFormat::messages;
  // For messages, neighbours of one role merge, and an empty message between them does not split
  // the run: user a, empty assistant, user b give one user turn with two blocks. Developer text
  // moves to the system list there, while responses keeps it in place under the system role. Role
  // names are case-sensitive. For chat, the texts of one result are joined by a newline, so error
  // result b with 2 and 3 reads "Tool error: 2", newline, "3".
  const Case cases[] = {
      {"empty conversation", {}, msg, R"({"messages":[],"system":[]})"},
      {"empty system prompt yields nothing (chat)", {{"system", {}}}, chat, R"({"messages":[],"system":[]})"},
      {"empty system prompt yields nothing (messages)", {{"system", {}}}, msg, R"({"messages":[],"system":[]})"},
      {"developer goes to system blocks",
       {{"developer", {text("be brief")}}, {"user", {text("hi")}}},
       msg,
       R"({"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"system":[{"text":"be brief","type":"text"}]})"},
      {"developer becomes system role (responses)",
       {{"developer", {text("d")}}},
       resp,
       R"({"messages":[{"content":[{"text":"d","type":"input_text"}],"role":"system"}],"system":[]})"},
      {"tool role refused", {{"tool", {text("x")}}}, chat, "Unsupported role: tool"},
      {"capitalised developer refused", {{"Developer", {text("x")}}}, msg, "Unsupported role: Developer"},
      {"tool call in system for messages", {{"system", {call("c", "f", "{}")}}}, msg, unsupported("nested tool calls")},

      {"chat: text and two calls",
       {{"assistant", {text("t"), call("c1", "f", "{}"), call("c2", "g", "[]")}}},
       chat,
       R"({"messages":[{"content":[{"text":"t","type":"text"}],"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"},{"function":{"arguments":"[]","name":"g"},"id":"c2","type":"function"}]}],"system":[]})"},
      {"chat: only calls gives null content",
       {{"assistant", {call("c1", "f", "")}}},
       chat,
       R"({"messages":[{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"","name":"f"},"id":"c1","type":"function"}]}],"system":[]})"},
      {"chat: two results then text",
       {{"user", {result("a", {text("1")}), result("b", {text("2"), text("3")}, true), text("next")}}},
       chat,
       R"({"messages":[{"content":"1","role":"tool","tool_call_id":"a"},{"content":"Tool error: 2\n3","role":"tool","tool_call_id":"b"},{"content":[{"text":"next","type":"text"}],"role":"user"}],"system":[]})"},
      {"chat: text before a result is flushed first",
       {{"user", {text("before"), result("a", {})}}},
       chat,
       R"({"messages":[{"content":[{"text":"before","type":"text"}],"role":"user"},{"content":"","role":"tool","tool_call_id":"a"}],"system":[]})"},
      {"chat: tool messages come before the calls' message",
       {{"assistant", {call("c1", "f", "{}"), result("r", {text("x")})}}},
       chat,
       R"({"messages":[{"content":"x","role":"tool","tool_call_id":"r"},{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"}]}],"system":[]})"},
      {"chat: image in tool result refused",
       {{"user", {result("a", {image("https://i")})}}},
       chat,
       unsupported("non-text tool results for this upstream")},

      {"responses: text, call, text",
       {{"assistant", {text("a"), call("c", "f", "{}"), text("b")}}},
       resp,
       R"({"messages":[{"content":[{"text":"a","type":"output_text"}],"role":"assistant"},{"arguments":"{}","call_id":"c","name":"f","type":"function_call"},{"content":[{"text":"b","type":"output_text"}],"role":"assistant"}],"system":[]})"},
      {"responses: result with image",
       {{"user", {result("a", {image("https://i")})}}},
       resp,
       R"({"messages":[{"call_id":"a","output":[{"image_url":"https://i","type":"input_image"}],"type":"function_call_output"}],"system":[]})"},
      {"responses: error result with image refused",
       {{"user", {result("a", {image("https://i")}, true)}}},
       resp,
       unsupported("non-text tool results for this upstream")},
      {"responses: error result text",
       {{"user", {result("a", {text("bad")}, true)}}},
       resp,
       R"({"messages":[{"call_id":"a","output":"Tool error: bad","type":"function_call_output"}],"system":[]})"},
      {"responses: empty result",
       {{"user", {result("a", {})}}},
       resp,
       R"({"messages":[{"call_id":"a","output":[],"type":"function_call_output"}],"system":[]})"},
      {"responses: nested result refused",
       {{"user", {result("a", {result("b", {})})}}},
       resp,
       unsupported("nested tool calls")},

      {"messages: call then results merge into one user turn",
       {{"assistant", {call("c1", "f", "{}")}},
        {"user", {result("c1", {text("r1")})}},
        {"user", {result("c2", {text("r2")}, true)}},
        {"user", {text("go on")}}},
       msg,
       R"({"messages":[{"content":[{"id":"c1","input":{},"name":"f","type":"tool_use"}],"role":"assistant"},{"content":[{"content":[{"text":"r1","type":"text"}],"is_error":false,"tool_use_id":"c1","type":"tool_result"},{"content":[{"text":"r2","type":"text"}],"is_error":true,"tool_use_id":"c2","type":"tool_result"},{"text":"go on","type":"text"}],"role":"user"}],"system":[]})"},
      {"messages: empty message does not break a run",
       {{"user", {text("a")}}, {"assistant", {}}, {"user", {text("b")}}},
       msg,
       R"({"messages":[{"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"role":"user"}],"system":[]})"},
      {"messages: empty arguments fail", {{"assistant", {call("c", "f", "")}}}, msg, "<reader error>"},
      {"messages: nested result refused",
       {{"user", {result("a", {result("b", {})})}}},
       msg,
       unsupported("nested tool calls")},
  };
  for (const Case& c : cases) {
    const std::string got = render(c.messages, c.upstream);
    if (c.expected == "<reader error>") {
      EXPECT_NE(got.find("parse error"), std::string::npos) << c.label << ": " << got;
    } else {
      // EXPECT lets the later cases run after a mismatch, so the label is what tells which one
      // failed.
      EXPECT_EQ(got, c.expected) << c.label;
    }
  }
}

// The reader's error quotes the bytes of the token it stopped in; a character
// it read only in part must not leave a broken sequence in the message.
TEST(RenderConversation, ArgumentErrorsAreValidUtf8) {
  // The inputs place a two-byte character at the start, a three-byte one after a complete object
  // and a four-byte one inside an array. In each the parser can stop at the lead byte, and quoting
  // that byte alone would be invalid UTF-8.
  for (const char* arguments : {"\xC3\xA9", "{\"a\":1}\xE2\x82\xAC", "[\xF0\x9F\x98\x80]"}) {
    const auto rendered = render_conversation({{"assistant", {call("c", "f", arguments)}}}, ApiFormat::messages);
    ASSERT_FALSE(rendered.ok()) << arguments;
    EXPECT_NE(rendered.error().message.find("parse error"), std::string::npos) << rendered.error().message;
    EXPECT_TRUE(is_valid_utf8(rendered.error().message)) << rendered.error().message;
  }
}

}  // namespace
}  // namespace velmora::translation
