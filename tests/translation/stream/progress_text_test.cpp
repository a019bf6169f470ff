/*
 * Passes SSE chunks to stream_progress_text and checks which visible text and which signs of
 * reasoning come out for the three API formats. Reasoning shows up only as a flag, and its own
 * text does not appear in the results. The pending buffer carries an unfinished frame from one
 * call to the next, so tests that span chunks keep one buffer, while the table takes a new one for
 * each row. The last test checks the JSON form of a single result.
 */
#include "translation/stream/progress_text.h"

#include <gtest/gtest.h>

namespace velmora::translation {
namespace {

constexpr ApiFormat kChat = ApiFormat::chat_completions;
constexpr ApiFormat kResp = ApiFormat::responses;
constexpr ApiFormat kMsg = ApiFormat::messages;

// The second line feed makes the blank line that ends the frame; without it the bytes would stay
// pending and yield nothing. The data must hold no line feed of its own.
std::string frame(std::string_view data) {
  return "data: " + std::string(data) + "\n\n";
}

// One frame per row: what it yields on its own.
TEST(StreamProgressText, OneFrameByFormat) {
  struct Row {
    const char* label;
    ApiFormat format;
    const char* data;
    // Text first, then the reasoning flag. An empty list means no result at all, which differs
    // from one result with empty text.
    std::vector<ProgressText> expected;
  };
  // A messages thinking block sets the flag at its start, although its thinking is still empty,
  // while a text block start yields something only if it already has text. Responses types are
  // matched with exact case, and a delta under another type is ignored. "[DONE]" is not JSON, yet
  // it counts as a frame without progress and not as an error.
  const Row rows[] = {
      {"chat_content", kChat, R"({"choices":[{"delta":{"content":"Hi"}}]})", {{"Hi", false}}},
      {"chat_content_and_reasoning_content",
       kChat,
       R"({"choices":[{"delta":{"content":"Hi","reasoning_content":"hmm"}}]})",
       {{"Hi", true}}},
      {"chat_reasoning_only", kChat, R"({"choices":[{"delta":{"reasoning_content":"hmm"}}]})", {{"", true}}},
      {"chat_reasoning_member", kChat, R"({"choices":[{"delta":{"reasoning":"hmm"}}]})", {{"", true}}},
      {"chat_empty_reasoning_content_decides",
       kChat,
       R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"hmm"}}]})",
       {}},
      {"chat_reasoning_content_not_text_falls_back",
       kChat,
       R"({"choices":[{"delta":{"reasoning_content":5,"reasoning":"hmm"}}]})",
       {{"", true}}},
      {"chat_usage_only_empty_choices", kChat, R"({"choices":[],"usage":{"prompt_tokens":3}})", {}},
      {"chat_only_first_choice", kChat, R"({"choices":[{"delta":{}},{"delta":{"content":"second"}}]})", {}},
      {"chat_content_not_text", kChat, R"({"choices":[{"delta":{"content":7}}]})", {}},
      {"chat_choices_not_array", kChat, R"({"choices":{"delta":{"content":"x"}}})", {}},
      {"resp_text_delta", kResp, R"({"type":"response.output_text.delta","delta":"ab"})", {{"ab", false}}},
      {"resp_refusal_delta", kResp, R"({"type":"response.refusal.delta","delta":"no"})", {{"no", false}}},
      {"resp_reasoning_summary",
       kResp,
       R"({"type":"response.reasoning_summary_text.delta","delta":"x"})",
       {{"", true}}},
      {"resp_reasoning_prefix_exact_case", kResp, R"({"type":"Response.reasoning_text.delta","delta":"x"})", {}},
      {"resp_completed", kResp, R"({"type":"response.completed","response":{}})", {}},
      {"resp_delta_on_other_type", kResp, R"({"type":"response.function_call_arguments.delta","delta":"{"})", {}},
      {"msg_text_delta",
       kMsg,
       R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"yo"}})",
       {{"yo", false}}},
      {"msg_thinking_delta",
       kMsg,
       R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"t"}})",
       {{"", true}}},
      {"msg_thinking_block_start",
       kMsg,
       R"({"type":"content_block_start","content_block":{"type":"thinking","thinking":""}})",
       {{"", true}}},
      {"msg_text_block_start_empty",
       kMsg,
       R"({"type":"content_block_start","content_block":{"type":"text","text":""}})",
       {}},
      {"msg_text_block_start_with_text",
       kMsg,
       R"({"type":"content_block_start","content_block":{"type":"text","text":"pre"}})",
       {{"pre", false}}},
      {"msg_ping", kMsg, R"({"type":"ping"})", {}},
      {"msg_stop", kMsg, R"({"type":"message_stop"})", {}},
      {"json_not_object", kChat, R"([1,2])", {}},
      {"done_marker", kChat, "[DONE]", {}},
  };
  for (const Row& row : rows) {
    // A new buffer for each row, so bytes left by one row cannot change the next.
    SsePendingBuffer pending;
    auto got = stream_progress_text(pending, frame(row.data), row.format);
    ASSERT_TRUE(got.ok()) << row.label << ": " << got.error().message;
    EXPECT_EQ(*got, row.expected) << row.label;
  }
}

TEST(StreamProgressText, FrameSplitOverTwoChunksYieldsOnTheSecond) {
  SsePendingBuffer pending;
  const std::string whole = frame(R"({"type":"response.output_text.delta","delta":"ab"})");
  // Twenty bytes are "data: " and 14 bytes of JSON, which ends inside the type string at "respo".
  // Such a piece must be held back and not parsed, so the call succeeds with an empty list.
  auto first = stream_progress_text(pending, whole.substr(0, 20), kResp);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->empty());
  auto second = stream_progress_text(pending, whole.substr(20), kResp);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, (std::vector<ProgressText>{{"ab", false}}));
}

TEST(StreamProgressText, SeveralFramesInOneChunkKeepTheirOrder) {
  SsePendingBuffer pending;
  // The "event: x" line belongs to the frame that follows it and has no effect on the chat result.
  // Four frames give three results, because "[DONE]" adds none.
  const std::string chunk = frame(R"({"choices":[{"delta":{"content":"a"}}]})") + "event: x\n" +
                            frame(R"({"choices":[{"delta":{"reasoning":"r"}}]})") +
                            frame(R"({"choices":[{"delta":{"content":"b"}}]})") + frame("[DONE]");
  auto got = stream_progress_text(pending, chunk, kChat);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<ProgressText>{{"a", false}, {"", true}, {"b", false}}));
}

TEST(StreamProgressText, InvalidJsonFailsTheWholeChunk) {
  SsePendingBuffer pending;
  // The broken frame stands third, so "a" and "b" were already readable; they are given up with
  // it, and the caller gets the error alone.
  const std::string chunk = frame(R"({"choices":[{"delta":{"content":"a"}}]})") +
                            frame(R"({"choices":[{"delta":{"content":"b"}}]})") + frame("{not json") +
                            frame(R"({"choices":[{"delta":{"content":"c"}}]})");
  auto got = stream_progress_text(pending, chunk, kChat);
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().message.empty());
  // The buffer goes on: the next chunk's frames are read normally.
  auto next = stream_progress_text(pending, frame(R"({"choices":[{"delta":{"content":"d"}}]})"), kChat);
  ASSERT_TRUE(next.ok()) << next.error().message;
  // Only "d" comes out: the "c" frame behind the broken one left the buffer with the failed chunk
  // and is not delivered late.
  EXPECT_EQ(*next, (std::vector<ProgressText>{{"d", false}}));
}

TEST(StreamProgressText, FramingErrorIsReturned) {
  SsePendingBuffer pending;
  // 0xC3 opens a two-byte UTF-8 character, but 0x28 is a plain "(" and no continuation byte, so
  // the frame fails before its data is looked at as JSON.
  auto got = stream_progress_text(pending, "data: \xC3\x28\n\n", kChat);
  EXPECT_FALSE(got.ok());
}

TEST(StreamProgressText, MessageJsonHasBothMembersInOrder) {
  // Quotes inside the text must be escaped, and both members are written even when the text is
  // empty or the flag is false.
  EXPECT_EQ(progress_text_json({"Hi \"x\"", false}), R"({"reasoning":false,"text":"Hi \"x\""})");
  EXPECT_EQ(progress_text_json({"", true}), R"({"reasoning":true,"text":""})");
}

}  // namespace
}  // namespace velmora::translation
