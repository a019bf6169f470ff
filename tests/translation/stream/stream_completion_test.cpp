/*
 * Checks how a translated stream ends for Chat Completions, Responses and Messages clients,
 * whether it closes normally or fails. The earlier tests build a ReplyAccumulator by hand, mark
 * the upstream as complete, and parse what finish_client_stream or emit_stream_failure returns.
 * The accumulator carries the shared state: reply items, finish reason, next sequence number and
 * the finished flag. Order matters, since a close needs completion_seen, and both kinds of ending
 * set finished. The last tests send whole upstream bodies through run_stream, so intake,
 * conversion and closing are checked together.
 */
#include "translation/stream/stream_completion.h"

#include "translation/response/usage.h"
#include "translation/stream/client_events.h"
#include "translation/stream/stream_fixtures.h"
#include "translation/stream/stream_intake.h"
#include "translation/stream/stream_test_support.h"

namespace velmora::translation {
namespace {

using Json = nlohmann::json;
using test_support::make_accumulator;

constexpr ApiFormat kChat = ApiFormat::chat_completions;
constexpr ApiFormat kResp = ApiFormat::responses;
constexpr ApiFormat kMsg = ApiFormat::messages;

// Returns an accumulator as it stands once the upstream has finished: text "Hi" at position 0 and,
// on request, a function call at position 1. The events returned by the emit calls are thrown
// away, so a test sees the closing events alone. The finish reason is stored as given, which lets
// a test pair "stop" with a tool call.
ReplyAccumulator finished_upstream(ApiFormat client, const std::string& finish_reason, bool with_tool_call,
                                   ToolNameContext tools = {}) {
  ReplyAccumulator acc = make_accumulator(kChat, client, std::move(tools));
  EXPECT_TRUE(emit_text_delta(acc, "text", "Hi").ok());
  if (with_tool_call) {
    EXPECT_TRUE(emit_tool_call_delta(acc, "tool:0", "c1", "f", "{}").ok());
  }
  acc.reply.finish_reason = finish_reason;
  // Without this flag finish_client_stream fails with "Upstream stream ended before a completion
  // event".
  acc.completion_seen = true;
  return acc;
}

TEST(StreamClose, FinishWordsPerClientFormat) {
  struct Row {
    const char* finish_reason;
    bool tool_call;
    const char* chat;
    const char* messages;
    const char* responses_event;
  };
  // The outputs decide between a plain stop and a tool finish: "tool_calls" without a call closes
  // as "stop", and "stop" with a call closes as "tool_calls". A length cut outranks the call, as
  // the fourth row shows. An empty finish reason closes like "stop".
  const Row rows[] = {
      {"stop", false, "stop", "end_turn", "response.completed"},
      {"tool_calls", false, "stop", "end_turn", "response.completed"},
      {"stop", true, "tool_calls", "tool_use", "response.completed"},
      {"length", true, "length", "max_tokens", "response.incomplete"},
      {"content_filter", false, "content_filter", "refusal", "response.incomplete"},
      {"", false, "stop", "end_turn", "response.completed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.finish_reason) + (row.tool_call ? " with tool call" : ""));
    ReplyAccumulator chat = finished_upstream(kChat, row.finish_reason, row.tool_call);
    const auto chat_events = test_support::read_client_events(finish_client_stream(chat).value());
    // The finish chunk, the usage chunk and the [DONE] marker, which the reader counts as an
    // event.
    ASSERT_EQ(chat_events.size(), 3u);
    EXPECT_EQ(chat_events[0].json["choices"][0]["finish_reason"], row.chat);
    EXPECT_EQ(chat_events[0].json["choices"][0]["delta"], Json::object());

    ReplyAccumulator messages = finished_upstream(kMsg, row.finish_reason, row.tool_call);
    const auto msg_events = test_support::read_client_events(finish_client_stream(messages).value());
    ASSERT_GE(msg_events.size(), 2u);
    // message_delta is found from the end because the number of content_block_stop events before
    // it depends on the outputs: text alone gives 3 events and index 1, text with a tool call
    // gives 4 events and index 2. The size check above keeps the unsigned subtraction from
    // wrapping.
    const Json& delta = msg_events[msg_events.size() - 2].json;
    EXPECT_EQ(delta["delta"], (Json{{"stop_reason", row.messages}, {"stop_sequence", nullptr}}));
    EXPECT_EQ(msg_events.back().data, R"({"type":"message_stop"})");

    ReplyAccumulator responses = finished_upstream(kResp, row.finish_reason, row.tool_call);
    const auto resp_events = test_support::read_client_events(finish_client_stream(responses).value());
    EXPECT_EQ(resp_events.back().name, row.responses_event);
  }
}

TEST(StreamClose, ChatClientAlwaysGetsTheUsageChunkBeforeDone) {
  ReplyAccumulator acc = finished_upstream(kChat, "stop", false);
  acc.reply.usage = UsageCounts{12, 5, 2};
  const std::string closing = finish_client_stream(acc).value();
  const auto events = test_support::read_client_events(closing);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].json["choices"], Json::array());
  EXPECT_EQ(events[1].json["usage"], write_usage(acc.reply.usage, kChat));
  EXPECT_EQ(events[2].data, "[DONE]");
  // The parsed events no longer show the framing, so the raw text is checked for the blank line
  // that ends the last event.
  EXPECT_TRUE(closing.ends_with("data: [DONE]\n\n"));
}

TEST(StreamClose, MessagesClientStopsEveryBlockBeforeMessageDelta) {
  ReplyAccumulator acc = finished_upstream(kMsg, "stop", true);
  acc.reply.usage = UsageCounts{10, 3, 4};
  const auto events = test_support::read_client_events(finish_client_stream(acc).value());
  // event_outline folds a run of equal events into a count, so "*2" stands for one stop for the
  // text and one for the tool call.
  EXPECT_EQ(test_support::event_outline(events, kMsg), "content_block_stop*2, message_delta, message_stop");
  EXPECT_EQ(events[0].json["index"], 0);
  EXPECT_EQ(events[1].json["index"], 1);
  EXPECT_EQ(events[2].json["usage"], write_usage(acc.reply.usage, kMsg));
}

TEST(StreamClose, ResponsesClientGetsDoneEventsPerItemThenTheFinalResponse) {
  ReplyAccumulator acc = finished_upstream(kResp, "stop", true);
  const auto events = test_support::read_client_events(finish_client_stream(acc).value());
  // Text closes with three events and a function call with two, so events 0 to 2 belong to
  // position 0, events 3 and 4 to position 1, and event 5 is the final response. The indexes below
  // depend on this count.
  EXPECT_EQ(test_support::event_outline(events, kResp),
            "response.output_text.done, response.content_part.done, response.output_item.done, "
            "response.function_call_arguments.done, response.output_item.done, response.completed");
  EXPECT_EQ(
      events[1].json["part"],
      (Json{{"annotations", Json::array()}, {"logprobs", Json::array()}, {"text", "Hi"}, {"type", "output_text"}}));
  EXPECT_EQ(events[3].json["arguments"], "{}");
  EXPECT_EQ(events[3].json["name"], "f");
  EXPECT_EQ(events[4].json["item"]["status"], "completed");
  EXPECT_EQ(events[5].json["response"]["output"].size(), 2u);
}

// A custom tool takes plain text, while the upstream wraps that text in a JSON object under
// "input". The wrapper can be opened only when the arguments are complete, so the input goes out
// at the close: once as a single delta and once in the done event.
TEST(StreamClose, CustomToolInputIsSentTwiceAtTheClose) {
  ToolNameContext tools;
  tools.custom_tools.insert("apply_patch");
  ReplyAccumulator acc = make_accumulator(kChat, kResp, tools);
  ASSERT_TRUE(emit_tool_call_delta(acc, "tool:0", "c1", "apply_patch", R"({"input":"*** Begin"})").ok());
  acc.completion_seen = true;
  const auto events = test_support::read_client_events(finish_client_stream(acc).value());
  EXPECT_EQ(test_support::event_outline(events, kResp),
            "response.custom_tool_call_input.delta, response.custom_tool_call_input.done, "
            "response.output_item.done, response.completed");
  EXPECT_EQ(events[0].json["delta"], "*** Begin");
  EXPECT_EQ(events[1].json["input"], "*** Begin");
  EXPECT_EQ(events[0].json["item_id"], "ctc_" + acc.reply.id + "_0");
}

TEST(StreamClose, SecondCloseIsEmpty) {
  ReplyAccumulator acc = finished_upstream(kMsg, "stop", false);
  ASSERT_NE(finish_client_stream(acc).value(), "");
  EXPECT_TRUE(acc.finished);
  // A repeated close is not an error: it succeeds with an empty string, so message_stop does not
  // reach the client twice.
  EXPECT_EQ(finish_client_stream(acc).value(), "");
}

struct FailedClose {
  // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores, as GoogleTest requires.
  const char* label;
  std::string arguments;
  bool custom;
  bool completion_seen;
  std::string error;
};

class FailingClose : public ::testing::TestWithParam<FailedClose> {};

// A close that fails writes nothing and leaves the stream open, so the driver
// sends the failure events next, numbered right after the last sent event.
TEST_P(FailingClose, WritesNothingThenFailureEventsFollow) {
  const FailedClose& c = GetParam();
  for (ApiFormat client : {kChat, kResp, kMsg}) {
    ToolNameContext tools;
    if (c.custom) tools.custom_tools.insert("f");
    ReplyAccumulator acc = make_accumulator(kChat, client, tools);
    std::string sent = start_client_stream(acc).value();
    sent += emit_tool_call_delta(acc, "tool:0", "c1", "f", c.arguments).value();
    acc.completion_seen = c.completion_seen;
    const std::uint64_t sequence = acc.sequence_number;
    auto closing = finish_client_stream(acc);
    // For Chat Completions and Messages the call stays an ordinary function call, and
    // {"patch":"x"} is complete JSON, so the missing input does not matter and the close succeeds.
    if (c.custom && client != kResp) {
      // Only a Responses client has custom tools.
      EXPECT_TRUE(closing.ok());
      continue;
    }
    ASSERT_FALSE(closing.ok());
    EXPECT_EQ(closing.error().message, c.error);
    EXPECT_FALSE(acc.finished);
    // A close that used numbers before failing would leave a gap in front of response.failed for a
    // Responses client.
    EXPECT_EQ(acc.sequence_number, sequence);
    sent += emit_stream_failure(acc, closing.error().message);
    EXPECT_TRUE(acc.finished);
    const auto events = test_support::read_client_events(sent);
    test_support::check_client_stream(events, client);
    const Json& last = events.back().json;
    switch (client) {
      case kChat:
        EXPECT_EQ(
            last,
            (Json{{"error", {{"code", "protocol_error"}, {"message", c.error}, {"type", "velmora_proxy_error"}}}}));
        break;
      case kResp:
        EXPECT_EQ(events.back().name, "response.failed");
        EXPECT_EQ(last["response"]["error"], (Json{{"code", "upstream_error"}, {"message", c.error}}));
        break;
      case kMsg:
        EXPECT_EQ(events.back().name, "error");
        EXPECT_EQ(last, (Json{{"error", {{"message", c.error}, {"type", "api_error"}}}, {"type", "error"}}));
        break;
    }
  }
}

// The first case has valid arguments and fails on the missing completion alone. The second has
// seen the completion, but its JSON breaks off after the key "a". The third is valid JSON without
// the string input that a custom tool needs.
INSTANTIATE_TEST_SUITE_P(StreamClose, FailingClose,
                         ::testing::Values(FailedClose{"no_completion", "{}", false, false,
                                                       "Upstream stream ended before a completion event"},
                                           FailedClose{"incomplete_arguments", "{\"a\":", false, true,
                                                       "Upstream returned incomplete or invalid tool arguments"},
                                           FailedClose{"custom_tool_without_input", "{\"patch\":\"x\"}", true, true,
                                                       "Custom tool arguments must include a string input"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(StreamFailure, ResponsesFailureCarriesTheInProgressSnapshot) {
  ReplyAccumulator acc = make_accumulator(kChat, kResp);
  ASSERT_TRUE(start_client_stream(acc).ok());
  ASSERT_TRUE(emit_text_delta(acc, "text", "partial").ok());
  const std::uint64_t next = acc.sequence_number;
  const auto events = test_support::read_client_events(emit_stream_failure(acc, "Upstream connection interrupted"));
  ASSERT_EQ(events.size(), 1u);
  const Json& response = events[0].json["response"];
  EXPECT_EQ(events[0].json["sequence_number"], next);
  EXPECT_EQ(response["status"], "failed");
  // The text "partial" has already gone out as a delta, yet the output stays empty: the failure
  // does not collect unfinished items.
  EXPECT_EQ(response["output"], Json::array());
  EXPECT_EQ(response["error"], (Json{{"code", "upstream_error"}, {"message", "Upstream connection interrupted"}}));
  EXPECT_TRUE(acc.finished);
  // Once the stream is finished, a late upstream frame converts to nothing, so [DONE] does not add
  // a second ending.
  EXPECT_EQ(convert_stream_frame(acc, "[DONE]", "").value(), "");
}

TEST(StreamFailure, ChatAndMessagesFailuresAreErrorEvents) {
  // Neither stream has been started, so the failure event is the whole output. Comparing raw
  // strings also fixes the key order and the closing blank line.
  ReplyAccumulator chat = make_accumulator(kMsg, kChat);
  EXPECT_EQ(emit_stream_failure(chat, "boom"),
            R"(data: {"error":{"code":"protocol_error","message":"boom","type":"velmora_proxy_error"}})"
            "\n\n");
  ReplyAccumulator messages = make_accumulator(kChat, kMsg);
  EXPECT_EQ(emit_stream_failure(messages, "boom"),
            "event: error\n"
            R"(data: {"error":{"message":"boom","type":"api_error"},"type":"error"})"
            "\n\n");
}

// Recorded error streams: the client gets its output so far, then exactly one
// set of failure events, and nothing after them.
TEST(StreamFailure, RecordedUpstreamErrorsEndWithFailureEvents) {
  struct Row {
    const char* fixture;
    ApiFormat upstream;
    const char* error;
  };
  // The first two fixtures hold an error sent by the upstream. The third fails in the translation
  // itself, on an output item it does not support, even when the client is a Responses client too.
  const Row rows[] = {
      {"messages/stream-error-overloaded.sse", kMsg,
       R"(Upstream stream error: {"message":"Overloaded","type":"overloaded_error"})"},
      {"messages/stream-error-overloaded-composed.sse", kMsg,
       R"(Upstream stream error: {"message":"Overloaded","type":"overloaded_error"})"},
      {"responses/stream-web-search-annotations.sse", kResp, "Unsupported upstream output item: web_search_call"},
  };
  for (const Row& row : rows) {
    for (ApiFormat client : {kChat, kResp, kMsg}) {
      SCOPED_TRACE(std::string(row.fixture) + " for client " + std::to_string(static_cast<int>(client)));
      const std::string body = test_support::read_upstream_fixture(row.fixture);
      const test_support::StreamRun run = test_support::run_stream(row.upstream, client, body, 64);
      EXPECT_EQ(run.error, row.error);
      EXPECT_TRUE(run.finished);
      const auto events = test_support::read_client_events(run.text);
      test_support::check_client_stream(events, client);
      const std::string outline = test_support::event_outline(events, client);
      const std::string last = client == kChat ? "error" : client == kResp ? "response.failed" : "error";
      EXPECT_TRUE(outline.ends_with(last)) << outline;
      // The first match must also be the last one. An outline of 30 characters ending in "error"
      // has to give 25; an earlier error would give a smaller position.
      EXPECT_EQ(outline.find(last), outline.size() - last.size()) << "one set of failure events";
    }
  }
  // The recorded Responses failure names the quota error.
  const test_support::StreamRun quota =
      test_support::run_stream(kResp, kMsg, test_support::read_upstream_fixture("responses/stream-error-failed.sse"));
  // rfind from position 0 can match only at the start, so this is a prefix test and the rest of
  // the message is left open.
  EXPECT_EQ(quota.error.rfind("Upstream stream error: {\"code\":\"insufficient_quota\"", 0), 0u) << quota.error;
}

TEST(StreamFailure, UpstreamThatEndsWithoutAFinishFails) {
  const std::string body =
      "data: "
      "{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"},\"finish_reason\":null}]}\n\n";
  for (ApiFormat client : {kChat, kResp, kMsg}) {
    const test_support::StreamRun run = test_support::run_stream(kChat, client, body);
    EXPECT_EQ(run.error, "Upstream stream ended before a completion event");
  }
  // With a finish reason but no [DONE] the stream closes normally at the body's end.
  const test_support::StreamRun closed =
      test_support::run_stream(kChat, kMsg,
                               "data: "
                               "{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"},\"finish_"
                               "reason\":\"stop\"}]}\n\n");
  EXPECT_EQ(closed.error, "");
  EXPECT_TRUE(closed.text.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"));
}

}  // namespace
}  // namespace velmora::translation
