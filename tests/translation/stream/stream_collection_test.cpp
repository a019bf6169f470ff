/*
 * Runs complete upstream stream bodies through collect_stream_reply and checks the one JSON reply
 * or the error that comes back. Short handwritten bodies cover the ways a stream can end, and
 * recorded ones cover tool calls, plain text in three formats and an upstream error event. For
 * plain text the streaming path runs on the same body, and its joined deltas are the expected
 * value, so the two paths must agree. The reply id is handed in with a stamp, which lets it be
 * compared exactly.
 */
#include "translation/stream/stream_collection.h"

#include "translation/stream/stream_fixtures.h"
#include "translation/stream/stream_test_support.h"

namespace velmora::translation {
namespace {

using Json = nlohmann::json;

constexpr ApiFormat kChat = ApiFormat::chat_completions;
constexpr ApiFormat kResp = ApiFormat::responses;
constexpr ApiFormat kMsg = ApiFormat::messages;

const ReplyStamp kStamp{test_support::kStreamReplyId, test_support::kStreamCreated};

// Two complete frames whose contents join to "Hello". The finish_reason is there but "[DONE]" is
// not, so rows can add their own ending.
const char* kChatBody =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}}]}\n\n"
    "data: "
    "{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"stop\"}]}\n\n";

TEST(StreamCollection, EndingsOfTheBody) {
  struct Row {
    const char* label;
    std::string body;
    std::string error;  // empty: collects
  };
  // A finish_reason is enough to end the stream, so a missing "[DONE]" is accepted. A "[DONE]"
  // line without its blank line still fails, although the whole answer has arrived, because the
  // rest is more than white space. One more "\n" or "\r\n" after the last frame is white space and
  // does no harm.
  const Row rows[] = {
      {"empty_body", "", "Upstream stream ended before a completion event"},
      {"last_frame_without_terminator", std::string(kChatBody) + "data: [DONE]",
       "Upstream stream ended inside an SSE frame"},
      {"trailing_line_feed", std::string(kChatBody) + "data: [DONE]\n\n\n", ""},
      {"trailing_crlf", std::string(kChatBody) + "data: [DONE]\n\n\r\n", ""},
      {"no_done_after_finish", kChatBody, ""},
      {"bad_utf8", "data: \xC3\x28\n\n", "invalid utf-8 sequence of 1 bytes from index 6"},
  };
  for (const Row& row : rows) {
    auto reply = collect_stream_reply(row.body, kChat, "m", kStamp);
    if (row.error.empty()) {
      ASSERT_TRUE(reply.ok()) << row.label << ": " << reply.error().message;
      EXPECT_EQ((*reply)["choices"][0]["message"]["content"], "Hello") << row.label;
    } else {
      ASSERT_FALSE(reply.ok()) << row.label;
      EXPECT_EQ(reply.error().message, row.error) << row.label;
    }
  }
}

TEST(StreamCollection, ChatStreamWithDoneGivesOneChatCompletion) {
  auto reply = collect_stream_reply(
      test_support::read_upstream_fixture("chat-completions/stream-parallel-tool-calls.sse"), kChat, "gpt", kStamp);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ((*reply)["object"], "chat.completion");
  EXPECT_EQ((*reply)["id"], test_support::kStreamReplyId);
  EXPECT_EQ((*reply)["model"], "gpt");
  const Json& message = (*reply)["choices"][0]["message"];
  // Checked before the calls are indexed: message is const, and nlohmann's const operator[] does
  // not check that the element exists.
  ASSERT_EQ(message["tool_calls"].size(), 2u);
  EXPECT_EQ(message["tool_calls"][0]["function"]["name"], "GetWeatherArgs");
  EXPECT_EQ(message["tool_calls"][1]["function"]["name"], "get_stock_price");
  for (const Json& call : message["tool_calls"]) {
    // The arguments are a string that holds JSON. Parsing with exceptions off gives a discarded
    // value on bad text, so fragments joined wrongly fail this check and do not throw.
    EXPECT_FALSE(Json::parse(call["function"]["arguments"].get<std::string>(), nullptr, false).is_discarded());
  }
  EXPECT_EQ((*reply)["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_GT((*reply)["usage"]["total_tokens"].get<int>(), 0);
}

TEST(StreamCollection, TextStreamsOfEachFormat) {
  struct Row {
    const char* fixture;
    ApiFormat format;
  };
  const Row rows[] = {{"chat-completions/stream-text.sse", kChat},
                      {"messages/stream-text-ping.sse", kMsg},
                      {"responses/stream-text.sse", kResp}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fixture);
    const std::string body = test_support::read_upstream_fixture(row.fixture);
    auto reply = collect_stream_reply(body, row.format, "m", kStamp);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    // The collected text equals the streamed deltas joined.
    const test_support::StreamRun run = test_support::run_stream(row.format, row.format, body);
    const auto rebuilt = test_support::check_client_stream(test_support::read_client_events(run.text), row.format);
    // Exactly one text block, so texts[0] is the whole text and nothing is left uncompared.
    ASSERT_EQ(rebuilt.texts.size(), 1u);
    // Each format keeps the text at its own place in the reply; messages and responses are also
    // checked for their final state.
    switch (row.format) {
      case kChat:
        EXPECT_EQ((*reply)["choices"][0]["message"]["content"], rebuilt.texts[0]);
        break;
      case kMsg:
        EXPECT_EQ((*reply)["content"][0]["text"], rebuilt.texts[0]);
        EXPECT_EQ((*reply)["stop_reason"], "end_turn");
        break;
      case kResp:
        EXPECT_EQ((*reply)["output"][0]["content"][0]["text"], rebuilt.texts[0]);
        EXPECT_EQ((*reply)["status"], "completed");
        break;
    }
  }
}

TEST(StreamCollection, ConversionErrorsPassUnchanged) {
  auto reply = collect_stream_reply(test_support::read_upstream_fixture("messages/stream-error-overloaded.sse"), kMsg,
                                    "m", kStamp);
  ASSERT_FALSE(reply.ok());
  // The prefix is followed by the upstream error object as compact JSON. No partial reply is
  // returned with it.
  EXPECT_EQ(reply.error().message, R"(Upstream stream error: {"message":"Overloaded","type":"overloaded_error"})");
}

}  // namespace
}  // namespace velmora::translation
