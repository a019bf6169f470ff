/*
 * Checks how upstream reply bodies in three formats are reduced to one ReplyRecord or to an error
 * message. Table rows go through run, which normalizes the body and compares either the summary
 * from describe or the error text with a single expected string. The formats keep text, calls,
 * finish words and usage in different places, yet end in the same kind of items and counts. Later
 * tests cover the ID and creation time, which describe leaves out, and replies loaded from
 * fixtures.
 */
#include "translation/response/normalize_reply.h"

#include "common/json/access.h"
#include "common/json/writer.h"
#include "support/protocol_support.h"

namespace velmora::translation {
namespace {

using test_support::j;
using velmora::json::compact_json;

// A compact description of a record: items as ["t", text] or ["c", id, name,
// arguments], the finish reason, and usage as [input, output, cached].
std::string describe(const ReplyRecord& record) {
  // Starting from an explicit array makes a record without items print as [] and not as null.
  nlohmann::json items = nlohmann::json::array();
  for (const ReplyItem& item : record.items) {
    if (const auto* text = std::get_if<ReplyItem::Text>(&item.value)) {
      // The JSON library reads a braced list as an object only when each element is itself a pair
      // led by a string. The elements here are plain strings, so the item becomes an array.
      items.push_back({"t", text->text});
    } else {
      // std::get throws when the item holds anything but a tool call, so a new kind of item would
      // need its own branch before this one.
      const auto& call = std::get<ReplyItem::ToolCall>(item.value);
      items.push_back({"c", call.id, call.name, call.arguments});
    }
  }
  // Here the elements are pairs led by a string, so the outer list becomes an object, while the
  // three numbers under usage stay an array. Keys are printed in sorted order, so expected strings
  // must read finish, items, usage.
  return compact_json(
      nlohmann::json{{"finish", record.finish_reason},
                     {"items", items},
                     {"usage", {record.usage.input_tokens, record.usage.output_tokens, record.usage.cached_tokens}}});
}

struct NormalizeCase {
  const char* label;
  ApiFormat upstream;
  const char* body;
  const char* expected;  // describe() text, or the error message
};

void run(const NormalizeCase& c) {
  // Bodies reach the normalizer already parsed, so broken JSON can be tried in these tables only
  // inside tool arguments, which are strings.
  const Result<ReplyRecord> record =
      normalize_upstream_reply(c.upstream, j(c.body), "model-x", test_support::fixed_stamp());
  // Success and failure share one string, so a row that unexpectedly fails shows its error text in
  // place of the summary.
  const std::string got = record.ok() ? describe(*record) : record.error().message;
  EXPECT_EQ(got, c.expected) << c.label;
}

// Chat finish words are kept as sent, so tool_calls stays tool_calls, and a missing or non-string
// word becomes an empty string. The client side later treats the empty word as a normal end. In
// the other two formats the words are mapped to stop, length or content_filter.
TEST(NormalizeUpstreamReply, ChatCompletions) {
  const auto chat = ApiFormat::chat_completions;
  // An empty string still makes an item, while null makes none. A refusal member of the message is
  // accepted as a second text, but a refusal part inside a content array is an error. Content is
  // checked before tool calls, so an image part is reported even when a call also lacks its ID.
  // Arguments must parse as JSON but need not be an object: [] passes and an empty string fails. A
  // body that is no object at all, such as 5, is reported as having no choices.
  const NormalizeCase cases[] = {
      {"empty string content gives one empty text", chat,
       R"({"choices":[{"message":{"content":""},"finish_reason":"stop"}]})",
       R"({"finish":"stop","items":[["t",""]],"usage":[0,0,0]})"},
      {"null content gives nothing", chat, R"({"choices":[{"message":{"content":null},"finish_reason":"stop"}]})",
       R"({"finish":"stop","items":[],"usage":[0,0,0]})"},
      {"content then refusal", chat,
       R"({"choices":[{"message":{"content":"a","refusal":"no"},"finish_reason":"stop"}]})",
       R"({"finish":"stop","items":[["t","a"],["t","no"]],"usage":[0,0,0]})"},
      {"content array of text parts", chat,
       R"({"choices":[{"message":{"content":[{"type":"text","text":"x"},{"type":"text"}]}}]})",
       R"({"finish":"","items":[["t","x"],["t",""]],"usage":[0,0,0]})"},
      {"refusal part in content array", chat,
       R"({"choices":[{"message":{"content":[{"type":"text","text":"x"},{"type":"refusal","refusal":"r"}]}}]})",
       "Unsupported upstream output content"},
      {"unsupported part wins over tool-call validation", chat,
       R"({"choices":[{"message":{"content":[{"type":"image"}],"tool_calls":[{"function":{"name":"f","arguments":"{}"}}]}}]})",
       "Unsupported upstream output content"},
      {"tool call, type not examined, finish kept", chat,
       R"({"choices":[{"message":{"tool_calls":[{"id":"c1","type":"other","function":{"name":"f","arguments":"{\"a\":1}"}}]},"finish_reason":"tool_calls"}]})",
       R"({"finish":"tool_calls","items":[["c","c1","f","{\"a\":1}"]],"usage":[0,0,0]})"},
      {"empty arguments", chat,
       R"({"choices":[{"message":{"tool_calls":[{"id":"c1","function":{"name":"f","arguments":""}}]}}]})",
       "Upstream returned incomplete or invalid tool arguments"},
      {"array arguments pass", chat,
       R"({"choices":[{"message":{"tool_calls":[{"id":"c1","function":{"name":"f","arguments":"[]"}}]}}]})",
       R"({"finish":"","items":[["c","c1","f","[]"]],"usage":[0,0,0]})"},
      {"missing call id", chat,
       R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":"{}"}}]}}]})",
       "Upstream tool call is missing its ID or name"},
      {"no choices member", chat, R"({"id":"x"})", "Upstream returned no choices"},
      {"empty choices", chat, R"({"choices":[]})", "Upstream returned no choices"},
      {"choices not an array", chat, R"({"choices":{"0":{}}})", "Upstream returned no choices"},
      {"only the first choice", chat, R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})",
       R"({"finish":"","items":[["t","one"]],"usage":[0,0,0]})"},
      {"non-string finish reason", chat, R"({"choices":[{"message":{},"finish_reason":3}]})",
       R"({"finish":"","items":[],"usage":[0,0,0]})"},
      {"null error is ignored, usage read", chat,
       R"({"error":null,"choices":[{"message":{"content":"hi"},"finish_reason":"length"}],"usage":{"prompt_tokens":9,"completion_tokens":2}})",
       R"({"finish":"length","items":[["t","hi"]],"usage":[9,2,0]})"},
      {"string error shown as JSON text", chat, R"({"error":"boom"})", R"(Upstream returned an error: "boom")"},
      {"object error compact and sorted", chat, R"({"error":{"type":"t","message":"m"}})",
       R"(Upstream returned an error: {"message":"m","type":"t"})"},
      {"message of wrong type", chat, R"({"choices":[{"message":"hello"}]})",
       R"({"finish":"","items":[],"usage":[0,0,0]})"},
      {"body is an array", chat, "[]", "Upstream returned no choices"},
      {"body is a number", chat, "5", "Upstream returned no choices"},
  };
  for (const NormalizeCase& c : cases) run(c);
}

// The finish word is worked out from status: incomplete gives length unless the details name
// content_filter, and a missing status counts as stop. A failed status is an error even though its
// output list is present.
TEST(NormalizeUpstreamReply, Responses) {
  const auto resp = ApiFormat::responses;
  // Reasoning items are dropped and message parts are flattened, so one message with a text and a
  // refusal part gives two text items ahead of the call. The ID of a call is read from call_id.
  // Unknown types are refused by name, so an item or part without a type gives a message that ends
  // right after the colon and space. An output that is not an array counts as empty. Usage is
  // taken over without adding: 14 input, 5 output, 4 cached.
  const NormalizeCase cases[] = {
      {"text and refusal parts, function call, reasoning skipped", resp,
       R"({"status":"completed","output":[{"type":"reasoning"},{"type":"message","content":[{"type":"output_text","text":"a"},{"type":"refusal","refusal":"r"}]},{"type":"function_call","call_id":"c","name":"f","arguments":"{}"}]})",
       R"({"finish":"stop","items":[["t","a"],["t","r"],["c","c","f","{}"]],"usage":[0,0,0]})"},
      {"failed status", resp, R"({"status":"failed","output":[]})", "Upstream response failed"},
      {"incomplete without details is length", resp, R"({"status":"incomplete"})",
       R"({"finish":"length","items":[],"usage":[0,0,0]})"},
      {"incomplete for content filter", resp,
       R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"}})",
       R"({"finish":"content_filter","items":[],"usage":[0,0,0]})"},
      {"incomplete for max output tokens", resp,
       R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}})",
       R"({"finish":"length","items":[],"usage":[0,0,0]})"},
      {"custom tool call output refused", resp, R"({"output":[{"type":"custom_tool_call"}]})",
       "Unsupported upstream output: custom_tool_call"},
      {"output item without type", resp, R"({"output":[{"id":"x"}]})", "Unsupported upstream output: "},
      {"output item not an object", resp, R"({"output":["x"]})", "Unsupported upstream output: "},
      {"message part without type", resp, R"({"output":[{"type":"message","content":[{}]}]})",
       "Unsupported upstream content: "},
      {"message part of other type", resp, R"({"output":[{"type":"message","content":[{"type":"input_image"}]}]})",
       "Unsupported upstream content: input_image"},
      {"usage with cached tokens", resp,
       R"({"output":[],"usage":{"input_tokens":14,"output_tokens":5,"input_tokens_details":{"cached_tokens":4}}})",
       R"({"finish":"stop","items":[],"usage":[14,5,4]})"},
      {"output not an array", resp, R"({"output":"x"})", R"({"finish":"stop","items":[],"usage":[0,0,0]})"},
  };
  for (const NormalizeCase& c : cases) run(c);
}

// Stop reasons are mapped: refusal to content_filter, max_tokens to length, and tool_use,
// end_turn, a missing or a non-string value to stop. Nothing is lost for tool_use, because the
// client side finds the calls among the items.
TEST(NormalizeUpstreamReply, Messages) {
  const auto msg = ApiFormat::messages;
  // Tool input is a JSON value in this format, so it is printed as compact text with sorted keys
  // to fill the arguments string. A missing input becomes the text null, which is valid JSON and
  // passes the argument check. Thinking blocks are skipped, but other unknown block types are
  // errors. Input tokens are reported apart from cache traffic, so the total is 10 + 5 + 7 = 22,
  // while the cached count takes just the 5 that were read.
  const NormalizeCase cases[] = {
      {"tool_use without input gives null arguments", msg,
       R"({"content":[{"type":"tool_use","id":"t1","name":"f"}],"stop_reason":"tool_use"})",
       R"({"finish":"stop","items":[["c","t1","f","null"]],"usage":[0,0,0]})"},
      {"input written compactly, keys sorted", msg,
       R"({"content":[{"type":"tool_use","id":"t1","name":"f","input":{"b":1,"a":[true, null]}}]})",
       R"({"finish":"stop","items":[["c","t1","f","{\"a\":[true,null],\"b\":1}"]],"usage":[0,0,0]})"},
      {"thinking only gives no items", msg,
       R"({"content":[{"type":"thinking","thinking":"x"},{"type":"redacted_thinking","data":"y"}],"stop_reason":"end_turn"})",
       R"({"finish":"stop","items":[],"usage":[0,0,0]})"},
      {"refusal is content filter", msg, R"({"content":[{"type":"text","text":"no"}],"stop_reason":"refusal"})",
       R"({"finish":"content_filter","items":[["t","no"]],"usage":[0,0,0]})"},
      {"max_tokens is length", msg, R"({"content":[],"stop_reason":"max_tokens"})",
       R"({"finish":"length","items":[],"usage":[0,0,0]})"},
      {"non-string stop reason", msg, R"({"content":[],"stop_reason":1})",
       R"({"finish":"stop","items":[],"usage":[0,0,0]})"},
      {"block of other type", msg, R"({"content":[{"type":"server_tool_use"}]})",
       "Unsupported upstream content: server_tool_use"},
      {"block without type", msg, R"({"content":[{"text":"x"}]})", "Unsupported upstream content: "},
      {"tool_use without id", msg, R"({"content":[{"type":"tool_use","name":"f","input":{}}]})",
       "Upstream tool call is missing its ID or name"},
      {"usage total includes cache", msg,
       R"({"content":[],"usage":{"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":7,"output_tokens":3}})",
       R"({"finish":"stop","items":[],"usage":[22,3,5]})"},
      {"error body", msg, R"({"type":"error","error":{"type":"overloaded_error"}})",
       R"(Upstream returned an error: {"type":"overloaded_error"})"},
  };
  for (const NormalizeCase& c : cases) run(c);
}

// A stamp passed by the caller goes into the record as it is, so one body normalized twice gives
// records that differ in ID and time.
TEST(NormalizeUpstreamReply, TwoNormalizationsKeepTheirStamps) {
  const nlohmann::json body = j(R"({"content":[]})");
  const auto a = normalize_upstream_reply(ApiFormat::messages, body, "m", ReplyStamp{"resp_a", 1});
  const auto b = normalize_upstream_reply(ApiFormat::messages, body, "m", ReplyStamp{"resp_b", 2});
  // Both results are checked before the arrow operator reaches into them.
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->model, "m");
  EXPECT_EQ(b->created, 2);
}

TEST(NormalizeUpstreamReply, EachNormalizationGetsAFreshId) {
  const nlohmann::json body = j(R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})");
  // No stamp is passed here, so each call has to make its own ID and take its own time.
  const auto a = normalize_upstream_reply(ApiFormat::chat_completions, body, "m");
  const auto b = normalize_upstream_reply(ApiFormat::chat_completions, body, "m");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->id.starts_with("resp_"));
  // The prefix resp_ has 5 characters and 32 hex digits follow, which makes 37.
  EXPECT_EQ(a->id.size(), 37u);
  EXPECT_NE(a->id, b->id);
  // The time is not fixed in this test, so a lower bound is checked; a zero or unset value would
  // fail it.
  EXPECT_GT(a->created, 1700000000);
  // ID, model and time are not in the summary, so the two records compare equal here in spite of
  // their different IDs.
  EXPECT_EQ(describe(*a), describe(*b));
}

TEST(NormalizeUpstreamReply, RecordedReplies) {
  struct FixtureCase {
    const char* file;
    ApiFormat upstream;
    const char* expected;
  };
  // The chat arguments keep their inner spaces because the upstream string is passed on unchanged,
  // while Messages input is printed afresh. An empty input object stays {}, unlike a missing one,
  // which gives null. Error bodies fail in the same way for Responses and Messages, with the whole
  // error object as sorted compact JSON in the message.
  const FixtureCase cases[] = {
      {"upstream/chat-completions/reply-tool-calls.json", ApiFormat::chat_completions,
       R"({"finish":"tool_calls","items":[["c","call_fdNz3vOBKYgOIpMdWotB9MjY","GetWeatherArgs","{\"city\": \"Edinburgh\", \"country\": \"GB\", \"units\": \"c\"}"],["c","call_h1DWI1POMJLb0KwIyQHWXD4p","get_stock_price","{\"ticker\": \"AAPL\", \"exchange\": \"NASDAQ\"}"]],"usage":[149,60,0]})"},
      {"upstream/messages/reply-thinking-tool-use.json", ApiFormat::messages,
       R"({"finish":"stop","items":[["t","I'll help you find the largest city in your country. First, let me determine which country you're from."],["c","toolu_01YGzqpRE16Vricda3Aqcejo","get_user_country","{}"]],"usage":[398,155,0]})"},
      {"upstream/responses/reply-function-call.json", ApiFormat::responses,
       R"({"finish":"stop","items":[["c","call_heVrRaKZEJbsRvHvaEf5BLUI","get_weather","{\"location\":\"San Francisco, CA\",\"unit\":\"fahrenheit\"}"]],"usage":[461,26,0]})"},
      {"upstream/responses/error-insufficient-quota.json", ApiFormat::responses,
       R"(Upstream returned an error: {"code":"insufficient_quota","message":"You exceeded your current quota, please check your plan and billing details. For more information on this error, read the docs: https://platform.openai.com/docs/guides/error-codes/api-errors.","param":null,"type":"insufficient_quota"})"},
      {"upstream/messages/error-400-invalid-request.json", ApiFormat::messages,
       R"(Upstream returned an error: {"message":"messages.2.content.0: unexpected `tool_use_id` found in `tool_result` blocks: srvtoolu_issue_17366_invalid. Each `tool_result` block must have a corresponding `tool_use` block in the previous message.","type":"invalid_request_error"})"},
  };
  for (const FixtureCase& c : cases) {
    const auto record =
        normalize_upstream_reply(c.upstream, test_support::load_fixture(c.file), "m", test_support::fixed_stamp());
    EXPECT_EQ(record.ok() ? describe(*record) : record.error().message, c.expected) << c.file;
  }

  // Recorded replies with many or skipped items: check the shape, not every text.
  const auto parallel = normalize_upstream_reply(
      ApiFormat::messages, test_support::load_fixture("upstream/messages/reply-parallel-tool-use.json"), "m",
      test_support::fixed_stamp());
  ASSERT_TRUE(parallel.ok()) << parallel.error().message;
  // The size is asserted first, since items 0 and 4 are then indexed without a bounds check.
  ASSERT_EQ(parallel->items.size(), 5u);
  EXPECT_FALSE(parallel->items[0].is_tool_call());
  // The block's input object has become text by now. std::get also checks the kind, since it
  // throws if this item is not a call.
  EXPECT_EQ(std::get<ReplyItem::ToolCall>(parallel->items[4].value).arguments, R"({"name":"Daisy"})");

  const auto reasoning = normalize_upstream_reply(ApiFormat::responses,
                                                  test_support::load_fixture("upstream/responses/reply-reasoning.json"),
                                                  "m", test_support::fixed_stamp());
  ASSERT_TRUE(reasoning.ok()) << reasoning.error().message;
  // The reasoning output itself leaves no item, so the single item here is the answer text.
  ASSERT_EQ(reasoning->items.size(), 1u);
  EXPECT_FALSE(reasoning->items[0].is_tool_call());

  const auto text =
      normalize_upstream_reply(ApiFormat::responses, test_support::load_fixture("upstream/responses/reply-text.json"),
                               "m", test_support::fixed_stamp());
  ASSERT_TRUE(text.ok()) << text.error().message;
  // The extra parentheses stop the macro from taking the commas inside the braces as argument
  // separators.
  EXPECT_EQ(text->usage, (UsageCounts{14, 50, 0}));
}

}  // namespace
}  // namespace velmora::translation
