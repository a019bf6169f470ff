/*
 * Checks how a neutral ReplyRecord is turned into JSON for a chat, Messages or Responses client.
 * The tests build a record by hand through record_with, or by normalizing a recorded upstream
 * reply, and pass it to build_client_reply through render, which folds success and failure into
 * one string. The finish words in the output depend on both the stored word and the items, while a
 * ToolNameContext can rewrite tool names for Responses. JSON is compared as compact text with
 * sorted keys, so member order in the expected strings matters.
 */
#include "translation/response/client_reply.h"

#include "common/json/access.h"
#include "common/json/writer.h"
#include "support/protocol_support.h"
#include "translation/response/normalize_reply.h"

namespace velmora::translation {
namespace {

using test_support::j;
using velmora::json::compact_json;

// The fixed stamp and usage keep the golden strings repeatable. The counts are input 100, output
// 20 and cached 30, with the cached tokens already inside the input: chat and Responses report a
// total of 100 + 20 = 120, while Messages reports input as 100 - 30 = 70 beside 30 read from
// cache.
ReplyRecord record_with(std::vector<ReplyItem> items, std::string finish = "stop") {
  ReplyRecord record = new_response_record("model-x", ReplyStamp{"resp_1", 1700000000});
  record.items = std::move(items);
  record.finish_reason = std::move(finish);
  record.usage = UsageCounts{100, 20, 30};
  return record;
}

// A failed build gives its error message instead of JSON, so callers that feed the result to j
// count on success, while failure tests look at the plain text. With final false, a Responses
// reply is rendered in its in-progress form.
std::string render(const ReplyRecord& record, ApiFormat client, const ToolNameContext& names = {}, bool final = true) {
  const auto reply = build_client_reply(record, client, names, final);
  return reply.ok() ? compact_json(*reply) : reply.error().message;
}

// The length word takes precedence over a tool call. With stop, the items decide: a call gives
// tool_calls or tool_use, and no call gives stop or end_turn. The stored word tool_calls has no
// effect by itself, so without a call item it also ends as stop.
TEST(BuildClientReply, FinishWords) {
  struct Case {
    const char* label;
    std::string finish;
    bool tool_call;
    const char* chat;
    const char* messages;
    const char* status;
    // Held as compact JSON text, so that null details can be listed in the same column as an
    // object.
    const char* details;
  };
  // A word that is not recognized, such as Length with a capital, falls through to the normal end
  // and is not an error.
  const Case cases[] = {
      {"content filter", "content_filter", false, "content_filter", "refusal", "incomplete",
       R"({"reason":"content_filter"})"},
      {"length wins over tool calls", "length", true, "length", "max_tokens", "incomplete",
       R"({"reason":"max_output_tokens"})"},
      {"tool calls", "stop", true, "tool_calls", "tool_use", "completed", "null"},
      {"stop", "stop", false, "stop", "end_turn", "completed", "null"},
      {"tool_calls word without a call", "tool_calls", false, "stop", "end_turn", "completed", "null"},
      {"empty finish is a normal end", "", false, "stop", "end_turn", "completed", "null"},
      {"comparison is exact", "Length", false, "stop", "end_turn", "completed", "null"},
  };
  for (const Case& c : cases) {
    std::vector<ReplyItem> items{ReplyItem::text("x")};
    if (c.tool_call) items.push_back(ReplyItem::tool_call("c", "f", "{}"));
    const ReplyRecord record = record_with(items, c.finish);
    const nlohmann::json chat = j(render(record, ApiFormat::chat_completions).c_str());
    const nlohmann::json messages = j(render(record, ApiFormat::messages).c_str());
    const nlohmann::json responses = j(render(record, ApiFormat::responses).c_str());
    // The in-progress form has status in_progress whatever the finish word, yet its
    // incomplete_details still follow that word: with length they already name max_output_tokens.
    const nlohmann::json snapshot = j(render(record, ApiFormat::responses, {}, false).c_str());
    EXPECT_EQ(chat["choices"][0]["finish_reason"], c.chat) << c.label;
    EXPECT_EQ(messages["stop_reason"], c.messages) << c.label;
    EXPECT_EQ(responses["status"], c.status) << c.label;
    EXPECT_EQ(compact_json(responses["incomplete_details"]), c.details) << c.label;
    EXPECT_EQ(snapshot["status"], "in_progress") << c.label;
    EXPECT_EQ(compact_json(snapshot["incomplete_details"]), c.details) << c.label;
  }
}

TEST(BuildClientReply, GoldenRepliesPerFormat) {
  // The two adjacent texts bring out a difference between the formats: chat joins them into the
  // one string Hello, while Messages keeps two blocks and Responses two message items.
  const ReplyRecord record = record_with(
      {ReplyItem::text("Hel"), ReplyItem::text("lo"), ReplyItem::tool_call("call_1", "get", R"({"a":[1]})")});
  // The arguments stay an escaped string for chat, and the finish reason is tool_calls although
  // the record says stop, because the record holds a call.
  EXPECT_EQ(
      render(record, ApiFormat::chat_completions),
      R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":"Hello","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":[1]}","name":"get"},"id":"call_1","type":"function"}]}}],"created":1700000000,"id":"resp_1","model":"model-x","object":"chat.completion","usage":{"completion_tokens":20,"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":30},"total_tokens":120}})");
  // Messages carries the arguments as a parsed input object, not as a string, so this format
  // depends on them being valid JSON.
  EXPECT_EQ(
      render(record, ApiFormat::messages),
      R"({"content":[{"text":"Hel","type":"text"},{"text":"lo","type":"text"},{"id":"call_1","input":{"a":[1]},"name":"get","type":"tool_use"}],"id":"resp_1","model":"model-x","role":"assistant","stop_reason":"tool_use","stop_sequence":null,"type":"message","usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":30,"input_tokens":70,"output_tokens":20}})");
  // Item IDs join a prefix for the kind, the record's ID and the position among all items. The
  // call is the third item, so it becomes fc_resp_1_2 even though it is the first call.
  EXPECT_EQ(
      render(record, ApiFormat::responses),
      R"({"created_at":1700000000,"error":null,"id":"resp_1","incomplete_details":null,"model":"model-x","object":"response","output":[{"content":[{"annotations":[],"logprobs":[],"text":"Hel","type":"output_text"}],"id":"msg_resp_1_0","role":"assistant","status":"completed","type":"message"},{"content":[{"annotations":[],"logprobs":[],"text":"lo","type":"output_text"}],"id":"msg_resp_1_1","role":"assistant","status":"completed","type":"message"},{"arguments":"{\"a\":[1]}","call_id":"call_1","id":"fc_resp_1_2","name":"get","status":"completed","type":"function_call"}],"parallel_tool_calls":true,"status":"completed","store":false,"tool_choice":"auto","tools":[],"usage":{"input_tokens":100,"input_tokens_details":{"cached_tokens":30},"output_tokens":20,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":120}})");
  // The same full record gives an empty output list and null usage while it is not final; its
  // items and counts are held back.
  EXPECT_EQ(
      render(record, ApiFormat::responses, {}, false),
      R"({"created_at":1700000000,"error":null,"id":"resp_1","incomplete_details":null,"model":"model-x","object":"response","output":[],"parallel_tool_calls":true,"status":"in_progress","store":false,"tool_choice":"auto","tools":[],"usage":null})");
}

TEST(BuildClientReply, EmptyRecord) {
  // With no items, Messages and Responses give an empty array, whereas chat gives null content and
  // leaves the tool_calls member out.
  const ReplyRecord record = record_with({});
  const nlohmann::json chat = j(render(record, ApiFormat::chat_completions).c_str());
  EXPECT_EQ(compact_json(chat["choices"][0]["message"]), R"({"content":null,"role":"assistant"})");
  EXPECT_EQ(chat["choices"][0]["finish_reason"], "stop");
  const nlohmann::json messages = j(render(record, ApiFormat::messages).c_str());
  EXPECT_EQ(messages["content"], nlohmann::json::array());
  EXPECT_EQ(messages["stop_reason"], "end_turn");
  const nlohmann::json responses = j(render(record, ApiFormat::responses).c_str());
  EXPECT_EQ(responses["output"], nlohmann::json::array());
  EXPECT_EQ(responses["status"], "completed");
  // An empty text counts as no content for chat.
  const nlohmann::json empty_text = j(render(record_with({ReplyItem::text("")}), ApiFormat::chat_completions).c_str());
  EXPECT_TRUE(empty_text["choices"][0]["message"]["content"].is_null());
}

TEST(BuildClientReply, InvalidArgumentsFailForMessages) {
  // A lone brace is incomplete JSON. The Messages path must parse it to make the input object, so
  // the whole reply fails and render returns the parser's message, of which just a stable part is
  // matched.
  const std::string got = render(record_with({ReplyItem::tool_call("c", "f", "{")}), ApiFormat::messages);
  EXPECT_NE(got.find("parse error"), std::string::npos) << got;
  // Chat replies never parse arguments.
  EXPECT_EQ(j(render(record_with({ReplyItem::tool_call("c", "f", "{")}), ApiFormat::chat_completions)
                  .c_str())["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"],
            "{");
}

TEST(BuildResponseOutputItem, CustomToolsAndNamespaces) {
  // Both tables are keyed by the name the upstream uses. vl_custom is in both, so its item gets
  // the custom_tool_call type as well as the name edit and the namespace tools.
  ToolNameContext names;
  names.custom_tools.insert("apply_patch");
  names.namespaced_names["vl_short"] = NamespacedName{"mcp", "search"};
  names.custom_tools.insert("vl_custom");
  names.namespaced_names["vl_custom"] = NamespacedName{"tools", "edit"};
  // The case table picks these items by position, 0 to 6, and the positions also appear in the
  // expected IDs, so inserting or reordering an item means updating both.
  const ReplyRecord record = record_with(
      {ReplyItem::text("t"), ReplyItem::tool_call("c0", "apply_patch", R"({"input":"*** Begin"})"),
       ReplyItem::tool_call("c1", "vl_short", R"({"q":"x"})"),
       ReplyItem::tool_call("c2", "vl_custom", R"({"input":"e"})"),
       ReplyItem::tool_call("c3", "apply_patch", R"({"input":5})"), ReplyItem::tool_call("c4", "apply_patch", R"([1])"),
       ReplyItem::tool_call("c5", "apply_patch", R"(not json)")});
  struct Case {
    const char* label;
    std::size_t index;
    bool final;
    std::string expected;
  };
  // A custom tool's arguments are an object that wraps the real text in an input string, so
  // {"input":"*** Begin"} is unwrapped to *** Begin. A number, an array in place of the object, or
  // a missing input is refused with this message.
  const char* kNeedsInput = "Custom tool arguments must include a string input";
  // An item in progress has its content, arguments or input left empty and not parsed, which is
  // why item 6 succeeds in that form. Names, namespaces and IDs are already resolved by then, so
  // they agree with the final form of the same item.
  const Case cases[] = {
      {"text in progress", 0, false,
       R"({"content":[],"id":"msg_resp_1_0","role":"assistant","status":"in_progress","type":"message"})"},
      {"custom tool call", 1, true,
       R"({"call_id":"c0","id":"ctc_resp_1_1","input":"*** Begin","name":"apply_patch","status":"completed","type":"custom_tool_call"})"},
      {"custom tool call in progress", 1, false,
       R"({"call_id":"c0","id":"ctc_resp_1_1","input":"","name":"apply_patch","status":"in_progress","type":"custom_tool_call"})"},
      {"namespaced function", 2, true,
       R"({"arguments":"{\"q\":\"x\"}","call_id":"c1","id":"fc_resp_1_2","name":"search","namespace":"mcp","status":"completed","type":"function_call"})"},
      {"namespaced function in progress", 2, false,
       R"({"arguments":"","call_id":"c1","id":"fc_resp_1_2","name":"search","namespace":"mcp","status":"in_progress","type":"function_call"})"},
      {"namespaced custom", 3, true,
       R"({"call_id":"c2","id":"ctc_resp_1_3","input":"e","name":"edit","namespace":"tools","status":"completed","type":"custom_tool_call"})"},
      {"numeric input", 4, true, kNeedsInput},
      {"non-object arguments", 5, true, kNeedsInput},
      {"invalid json in progress is fine", 6, false,
       R"({"call_id":"c5","id":"ctc_resp_1_6","input":"","name":"apply_patch","status":"in_progress","type":"custom_tool_call"})"},
      {"index out of range", 9, true, "Reply item index is out of range"},
  };
  for (const Case& c : cases) {
    const auto item = build_response_output_item(record, c.index, names, c.final);
    EXPECT_EQ(item.ok() ? compact_json(*item) : item.error().message, c.expected) << c.label;
  }
  // Once final, item 6 has to be parsed and fails. The message holds the parser's own wording, so
  // it is searched here and not compared in full in the table.
  const auto invalid = build_response_output_item(record, 6, names, true);
  ASSERT_FALSE(invalid.ok());
  EXPECT_NE(invalid.error().message.find("parse error"), std::string::npos);

  // Chat and Messages clients see the shortened upstream name.
  const ReplyRecord one = record_with({ReplyItem::tool_call("c1", "vl_short", "{}")});
  EXPECT_EQ(j(render(one, ApiFormat::chat_completions, names)
                  .c_str())["choices"][0]["message"]["tool_calls"][0]["function"]["name"],
            "vl_short");
  EXPECT_EQ(j(render(one, ApiFormat::messages, names).c_str())["content"][0]["name"], "vl_short");
  // A bad custom call fails the whole Responses reply.
  EXPECT_EQ(render(record_with({ReplyItem::tool_call("c", "apply_patch", "{}")}), ApiFormat::responses, names),
            kNeedsInput);
}

TEST(BuildToolCallJson, TextGivesNull) {
  // A text item has no call to describe, so the result is null and not an error. The arguments
  // below are the bare letter a, which is not valid JSON, and they are still copied as a string.
  EXPECT_TRUE(build_tool_call_json(ReplyItem::text("x")).is_null());
  EXPECT_EQ(compact_json(build_tool_call_json(ReplyItem::tool_call("i", "n", "a"))),
            R"({"function":{"arguments":"a","name":"n"},"id":"i","type":"function"})");
}

TEST(BuildClientReply, RecordedRepliesCrossFormats) {
  // A Messages upstream's parallel tool use reaches a chat client as tool calls
  // with "tool_calls", whatever word the upstream used.
  const auto parallel = normalize_upstream_reply(
      ApiFormat::messages, test_support::load_fixture("upstream/messages/reply-parallel-tool-use.json"), "m",
      test_support::fixed_stamp());
  // The text after the stream operator is evaluated only on failure, so error() is not called on a
  // good result. A failed ASSERT also leaves the test before the value is dereferenced.
  ASSERT_TRUE(parallel.ok()) << parallel.error().message;
  const nlohmann::json chat = j(render(*parallel, ApiFormat::chat_completions).c_str());
  EXPECT_EQ(chat["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(chat["choices"][0]["message"]["tool_calls"].size(), 4u);
  // The total is derived by adding prompt and completion tokens: 423 + 202 = 625.
  EXPECT_EQ(
      compact_json(chat["usage"]),
      R"({"completion_tokens":202,"prompt_tokens":423,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":625})");

  // A chat upstream's tool calls reach a Messages client as tool_use blocks.
  const auto calls = normalize_upstream_reply(
      ApiFormat::chat_completions, test_support::load_fixture("upstream/chat-completions/reply-tool-calls.json"), "m",
      test_support::fixed_stamp());
  ASSERT_TRUE(calls.ok()) << calls.error().message;
  const nlohmann::json messages = j(render(*calls, ApiFormat::messages).c_str());
  EXPECT_EQ(messages["stop_reason"], "tool_use");
  // The upstream sent these arguments as a string with spaces after colons and commas. They are
  // parsed into an object and printed again, so the spaces are gone.
  EXPECT_EQ(compact_json(messages["content"][0]["input"]), R"({"city":"Edinburgh","country":"GB","units":"c"})");

  // A Responses upstream's text reaches a chat client as one content string.
  const auto text =
      normalize_upstream_reply(ApiFormat::responses, test_support::load_fixture("upstream/responses/reply-text.json"),
                               "m", test_support::fixed_stamp());
  ASSERT_TRUE(text.ok()) << text.error().message;
  const nlohmann::json chat_text = j(render(*text, ApiFormat::chat_completions).c_str());
  EXPECT_TRUE(chat_text["choices"][0]["message"]["content"].get<std::string>().starts_with("I can't provide"));
  EXPECT_EQ(chat_text["choices"][0]["finish_reason"], "stop");
}

}  // namespace
}  // namespace velmora::translation
