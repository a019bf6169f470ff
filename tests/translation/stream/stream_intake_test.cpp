/*
 * Checks how upstream stream frames, given one at a time or as a raw chunk, become client event
 * text, and what they leave behind in the accumulator. A table drives the failure cases against
 * three client formats; the other tests feed an accumulator a short run of frames and compare the
 * returned text, the rebuilt reply or the counters. The order of frames matters, because open
 * outputs, completion, byte count and sequence numbers carry over from one call to the next. Tests
 * that do not call start_client_stream expect text without the opening events, while those that
 * look at sequence numbers call it first.
 */
#include "translation/stream/stream_intake.h"

#include "translation/response/normalize_reply.h"
#include "translation/stream/client_events.h"
#include "translation/stream/stream_completion.h"
#include "translation/stream/stream_test_support.h"

namespace velmora::translation {
namespace {

using Json = nlohmann::json;
using test_support::make_accumulator;

constexpr ApiFormat kChat = ApiFormat::chat_completions;
constexpr ApiFormat kResp = ApiFormat::responses;
constexpr ApiFormat kMsg = ApiFormat::messages;

// One upstream frame, written event name first. convert_stream_frame takes the data first and the
// name second, and both are strings, so swapping them would still compile. An empty event stands
// for a frame that has no name of its own.
struct Frame {
  std::string event;
  std::string data;
};

// Converts every frame but the last, which must fail with `error`.
struct FailureCase {
  // Becomes the last part of the test name, so it has to be unique in the table and made of
  // letters, digits and underscores; GoogleTest rejects other names.
  const char* label;
  ApiFormat upstream;
  // Must hold at least one frame, since the test calls back() on it. Frames before the last one
  // only prepare the state in which the last one fails.
  std::vector<Frame> frames;
  // Compared as a whole, so a change to the wording in the converter has to be repeated here.
  std::string error;
};

// Has no state of its own; it ties the test body below to the FailureCase table.
class IntakeFailures : public ::testing::TestWithParam<FailureCase> {};

// Runs one case for three client formats and expects the same message from each, because these
// errors come from what the upstream sent and not from the format being written.
TEST_P(IntakeFailures, FailWithTheirMessage) {
  const FailureCase& c = GetParam();
  for (ApiFormat client : {kChat, kResp, kMsg}) {
    // A new accumulator for each client, so that blocks opened or bytes counted in one pass cannot
    // affect the next.
    ReplyAccumulator acc = make_accumulator(c.upstream, client);
    // Adding 1 to i instead of subtracting 1 from size() avoids unsigned wraparound on an empty
    // list. With a single frame the loop body does not run, and that frame goes straight to the
    // check for failure.
    for (std::size_t i = 0; i + 1 < c.frames.size(); ++i) {
      auto converted = convert_stream_frame(acc, c.frames[i].data, c.frames[i].event);
      ASSERT_TRUE(converted.ok()) << "frame " << i << ": " << converted.error().message;
    }
    auto last = convert_stream_frame(acc, c.frames.back().data, c.frames.back().event);
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error().message, c.error);
    EXPECT_FALSE(acc.finished) << "an intake error leaves closing to emit_stream_failure";
  }
}

// Opens a tool block at index 0 with an empty input object. One case then sends text to that
// index, and a later test stops the block without having sent arguments.
const char* kToolUseStart =
    R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"f","input":{}}})";
// The text has to be non-empty: a text block that starts empty opens nothing, and then the
// arguments sent to index 0 would meet no open text output to conflict with.
const char* kTextStart = R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"hi"}})";

// Error objects are quoted with their members in name order, because the JSON library sorts them;
// hence message comes before type in the first case although the upstream sent type first. Where
// neither the frame nor its data gives a type, the message ends right after the colon. In
// chat_changed_call_id the second frame repeats c1 without a name and must pass; the third one,
// with c2, fails. In chat_changed_name the second frame has neither index nor ID, so it falls to
// call 0 and its name g clashes with f.
INSTANTIATE_TEST_SUITE_P(
    Intake, IntakeFailures,
    ::testing::Values(
        FailureCase{"event_error_member",
                    kMsg,
                    {{"error", R"({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}})"}},
                    R"(Upstream stream error: {"message":"Overloaded","type":"overloaded_error"})"},
        FailureCase{"chat_error_member",
                    kChat,
                    {{"", R"({"error":{"message":"boom"}})"}},
                    R"(Upstream stream error: {"message":"boom"})"},
        FailureCase{"chat_second_choice",
                    kChat,
                    {{"", R"({"choices":[{"index":1,"delta":{"content":"x"}}]})"}},
                    "Multiple upstream choices cannot be converted"},
        FailureCase{"responses_error_event",
                    kResp,
                    {{"error", R"({"code":"x","message":"y"})"}},
                    "Upstream Responses stream failed"},
        FailureCase{"responses_failed_event",
                    kResp,
                    {{"", R"({"type":"response.failed","response":{"status":"failed"}})"}},
                    "Upstream Responses stream failed"},
        FailureCase{
            "messages_unknown_event", kMsg, {{"", R"({"type":"bogus"})"}}, "Unsupported upstream stream event: bogus"},
        FailureCase{"messages_missing_type", kMsg, {{"", R"({"index":0})"}}, "Unsupported upstream stream event: "},
        FailureCase{"responses_missing_type", kResp, {{"", R"({})"}}, "Unsupported upstream stream event: "},
        FailureCase{"messages_unknown_block",
                    kMsg,
                    {{"", R"({"type":"content_block_start","index":0,"content_block":{"type":"image"}})"}},
                    "Unsupported upstream stream block: image"},
        FailureCase{"messages_unknown_delta",
                    kMsg,
                    {{"", R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta"}})"}},
                    "Unsupported upstream stream delta: citations_delta"},
        FailureCase{
            "responses_custom_tool_item",
            kResp,
            {{"",
              R"({"type":"response.output_item.added","output_index":0,"item":{"type":"custom_tool_call","call_id":"c","name":"n"}})"}},
            "Unsupported upstream output item: custom_tool_call"},
        FailureCase{
            "responses_web_search_item",
            kResp,
            {{"", R"({"type":"response.output_item.added","output_index":0,"item":{"type":"web_search_call"}})"}},
            "Unsupported upstream output item: web_search_call"},
        FailureCase{"responses_annotation_event",
                    kResp,
                    {{"response.output_text.annotation.added", R"({"output_index":0})"}},
                    "Unsupported upstream stream event: response.output_text.annotation.added"},
        FailureCase{"text_for_a_tool_block",
                    kMsg,
                    {{"", kToolUseStart},
                     {"", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})"}},
                    "Conflicting upstream content indexes"},
        FailureCase{
            "arguments_for_a_text_block",
            kMsg,
            {{"", kTextStart},
             {"",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{"}})"}},
            "Conflicting upstream content indexes"},
        FailureCase{
            "chat_arguments_before_name",
            kChat,
            {{"", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"arguments":"{"}}]}}]})"}},
            "Tool arguments arrived before an upstream call ID and name"},
        FailureCase{"responses_arguments_before_item",
                    kResp,
                    {{"", R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":"{"})"}},
                    "Tool arguments arrived before an upstream call ID and name"},
        FailureCase{
            "chat_changed_call_id",
            kChat,
            {{"",
              R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":""}}]}}]})"},
             {"", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"arguments":"{"}}]}}]})"},
             {"", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c2","function":{"arguments":"}"}}]}}]})"}},
            "Upstream changed a tool call ID or name mid-stream"},
        FailureCase{"chat_changed_name",
                    kChat,
                    {{"", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f"}}]}}]})"},
                     {"", R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"g"}}]}}]})"}},
                    "Upstream changed a tool call ID or name mid-stream"},
        FailureCase{
            "named_event_with_array_data", kMsg, {{"ping", "[1]"}}, "Upstream stream event is not a JSON object"},
        FailureCase{"message_stop_without_stop_reason",
                    kMsg,
                    {{"", R"({"type":"message_delta","delta":{},"usage":{"output_tokens":3}})"},
                     {"", R"({"type":"message_stop"})"}},
                    "Upstream stream ended before a completion event"}),
    [](const auto& info) { return std::string(info.param.label); });

// The reader's own message for data that is not JSON.
TEST(Intake, DataThatIsNotJsonFailsWithTheReadersMessage) {
  ReplyAccumulator acc = make_accumulator(kChat, kChat);
  // The data breaks off after the colon, so it is an incomplete object and not merely an
  // unexpected one.
  auto converted = convert_stream_frame(acc, "{\"choices\":", "");
  ASSERT_FALSE(converted.ok());
  // Looks for a fragment, because the rest of the JSON library's message holds details such as the
  // position, which this test does not mean to fix.
  EXPECT_NE(converted.error().message.find("parse error"), std::string::npos) << converted.error().message;
}

// Takes the expected message from normalize_upstream_reply itself, called with the same response.
// The test therefore checks that the frame passes that error on unchanged, and stays valid if the
// wording changes.
TEST(Intake, NormalizationErrorOfACompletedResponseFailsTheFrame) {
  const Json response = Json::parse(R"({"status":"failed","error":{"message":"x"},"output":[]})");
  auto expected = normalize_upstream_reply(kResp, response, "m", ReplyStamp{"resp_x", 1});
  ASSERT_FALSE(expected.ok()) << "the upstream reply must be one normalization refuses";
  ReplyAccumulator acc = make_accumulator(kResp, kChat);
  // Wraps the same response in a response.completed event, which is the point where the stream
  // hands a whole reply to normalization.
  auto converted = convert_stream_frame(acc, R"({"type":"response.completed","response":)" + response.dump() + "}", "");
  ASSERT_FALSE(converted.ok());
  EXPECT_EQ(converted.error().message, expected.error().message);
}

// Pins down both the limit, which is inclusive, and the place of the check, which comes ahead of
// the handling of "[DONE]" and of JSON parsing.
TEST(Intake, ConvertedBytesAreCountedBeforeDoneAndBeforeParsing) {
  // Exactly the limit in one frame passes.
  ReplyAccumulator acc = make_accumulator(kChat, kChat);
  // An object with nothing but spaces inside is valid JSON and carries no choices, so its length
  // can be set freely: two braces plus the limit minus two spaces is exactly the limit.
  std::string big = "{" + std::string(kMaxTranslatedStreamBytes - 2, ' ') + "}";
  ASSERT_TRUE(convert_stream_frame(acc, big, "").ok());
  EXPECT_EQ(acc.total_bytes, kMaxTranslatedStreamBytes);
  // Then even "[DONE]" is over it: the count comes first.
  acc.completion_seen = true;
  // These six bytes take the count past the limit. Completion was marked as seen just before, so a
  // missing completion cannot be the reason for the failure.
  auto done = convert_stream_frame(acc, "[DONE]", "");
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message, "Converted response exceeds the 16 MiB limit");
  EXPECT_FALSE(acc.finished);

  // Data beyond the limit is refused without being parsed (it is not JSON).
  ReplyAccumulator other = make_accumulator(kChat, kChat);
  // Counts two bytes, so that the next frame is over the limit through the running total and not
  // through its own size.
  ASSERT_TRUE(convert_stream_frame(other, "{}", "").ok());
  // One byte below the limit by itself, but 2 + (limit - 1) is the limit plus one, the smallest
  // possible excess. Had it been parsed first, the run of x would have given a parse error
  // instead.
  auto over = convert_stream_frame(other, std::string(kMaxTranslatedStreamBytes - 1, 'x'), "");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "Converted response exceeds the 16 MiB limit");
}

// Checks the keys under which open outputs are stored. They decide whether a later frame continues
// an output or opens a new one, so a change in how they are built would merge or split content.
TEST(Intake, OutputKeysFollowTheUpstreamIndexes) {
  struct Row {
    const char* label;
    ApiFormat upstream;
    std::vector<Frame> frames;
    // The complete set of keys expected after the last frame; a surplus key fails the row just as
    // a missing one does.
    std::vector<std::string> keys;
  };
  // In chat_tool_indexes the first call has no index and is stored as tool:0. The next frame has
  // index -1 and arguments but no ID or name; it succeeds and adds no key, so it too went to call
  // 0. In messages_blocks a delta without an index gets a key of its own, block:null, and does not
  // join block 2. A Responses text part is keyed by item and part, as in item:1:0, while a
  // function call needs only its item, as in item:2.
  const Row rows[] = {
      {"chat_text_and_refusal_share_one_output",
       kChat,
       {{"", R"({"choices":[{"index":0,"delta":{"content":"a"}}]})"},
        {"", R"({"choices":[{"delta":{"refusal":"b"}}]})"}},
       {"text"}},
      {"chat_tool_indexes",
       kChat,
       {{"", R"({"choices":[{"delta":{"tool_calls":[{"id":"c0","function":{"name":"f"}}]}}]})"},
        {"", R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"function":{"arguments":"{}"}}]}}]})"},
        {"", R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"c3","function":{"name":"g"}}]}}]})"}},
       {"tool:0", "tool:3"}},
      {"messages_blocks",
       kMsg,
       {{"", R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"x"}})"},
        {"", R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"y"}})"}},
       {"block:2", "block:null"}},
      {"responses_items_and_parts",
       kResp,
       {{"", R"({"type":"response.output_text.delta","output_index":1,"content_index":0,"delta":"x"})"},
        {"",
         R"({"type":"response.output_item.added","output_index":2,"item":{"type":"function_call","call_id":"c","name":"f","arguments":""}})"}},
       {"item:1:0", "item:2"}},
  };
  for (const Row& row : rows) {
    // Adds the row's label to failures reported inside the loop, which otherwise would not tell
    // the rows apart.
    SCOPED_TRACE(row.label);
    ReplyAccumulator acc = make_accumulator(row.upstream, kChat);
    for (const Frame& f : row.frames) {
      auto converted = convert_stream_frame(acc, f.data, f.event);
      ASSERT_TRUE(converted.ok()) << converted.error().message;
    }
    std::vector<std::string> keys;
    for (const auto& [key, position] : acc.open_outputs) keys.push_back(key);
    std::vector<std::string> expected = row.keys;
    // The collected keys are in the order in which open_outputs is iterated, and sorting the
    // expected list means that order must be ascending. Rows can thus list their keys in whatever
    // order reads best.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
  }
}

// A missing choice index counts as 0, so both deltas end up in one text item, "a" followed by "b".
// Index 1 is refused, as the failure table shows.
TEST(Intake, ChatChoiceWithIndexZeroOrNoneIsAccepted) {
  ReplyAccumulator acc = make_accumulator(kChat, kChat);
  ASSERT_TRUE(convert_stream_frame(acc, R"({"choices":[{"index":0,"delta":{"content":"a"}}]})", "").ok());
  ASSERT_TRUE(convert_stream_frame(acc, R"({"choices":[{"delta":{"content":"b"}}]})", "").ok());
  ASSERT_EQ(acc.reply.items.size(), 1u);
  EXPECT_EQ(std::get<ReplyItem::Text>(acc.reply.items[0].value).text, "ab");
}

// Some upstreams may send the ID and name again with later fragments. Equal values are not a
// change, so the fragments are joined: {"a" and :1} give {"a":1}.
TEST(Intake, ChatToolCallMayRepeatItsIdAndName) {
  ReplyAccumulator acc = make_accumulator(kChat, kChat);
  ASSERT_TRUE(
      convert_stream_frame(
          acc,
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{\"a\""}}]}}]})",
          "")
          .ok());
  // Same ID and name as before, with the rest of the arguments. If this opened a second call, item
  // 0 would keep an incomplete JSON text and the last check would fail.
  ASSERT_TRUE(
      convert_stream_frame(
          acc,
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":":1}"}}]}}]})",
          "")
          .ok());
  const auto& call = std::get<ReplyItem::ToolCall>(acc.reply.items[0].value);
  EXPECT_EQ(call.arguments, R"({"a":1})");
}

// When the data has no usable type, the frame's name is used in its place, which lets the same
// dispatch serve named and unnamed frames.
TEST(Intake, NamedFrameLendsItsNameAsType) {
  ReplyAccumulator acc = make_accumulator(kMsg, kMsg);
  // The data has no type at all, so the usage can reach the accumulator only if the name
  // message_start was taken over.
  ASSERT_TRUE(convert_stream_frame(acc, R"({"message":{"usage":{"input_tokens":7}}})", "message_start").ok());
  EXPECT_EQ(acc.reply.usage.input_tokens, 7u);
  // A null type is replaced too; data that is JSON null becomes {"type": name}.
  EXPECT_TRUE(convert_stream_frame(acc, R"({"type":null})", "ping").ok());
  EXPECT_TRUE(convert_stream_frame(acc, "null", "ping").ok());
  // The event's own type wins over the frame's name.
  auto own = convert_stream_frame(acc, R"({"type":"bogus"})", "ping");
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error().message, "Unsupported upstream stream event: bogus");
}

// Thinking content is accepted but not passed on, and an empty text block is held back until it
// has text. Neither uses up a client index, so upstream block 2 becomes client block 0.
TEST(Intake, MessagesThinkingAndEmptyTextOpenNothing) {
  ReplyAccumulator acc = make_accumulator(kMsg, kMsg);
  // Index 0 goes through a whole thinking block including its stop, index 1 is a redacted block
  // without a stop, and index 2 is a text block that starts empty. The stop at index 0 must cope
  // with a block that was not opened for the client.
  const char* frames[] = {
      R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":"x"}})",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})",
  };
  for (const char* f : frames) {
    auto converted = convert_stream_frame(acc, f, "");
    ASSERT_TRUE(converted.ok()) << converted.error().message;
    // Success with empty text means there is nothing to send; it is not an error.
    EXPECT_EQ(*converted, "");
  }
  EXPECT_TRUE(acc.reply.items.empty());
  // The text block opens with its first non-empty delta, at client index 0.
  auto delta = convert_stream_frame(
      acc, R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"Hi"}})", "");
  ASSERT_TRUE(delta.ok());
  // One upstream delta yields two client events. The start event carries an empty text and the
  // delta carries "Hi", so the client does not get the text twice. The comparison is exact and so
  // also covers member order and the blank line after each event.
  EXPECT_EQ(*delta,
            "event: content_block_start\n"
            R"(data: {"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})"
            "\n\n"
            "event: content_block_delta\n"
            R"(data: {"delta":{"text":"Hi","type":"text_delta"},"index":0,"type":"content_block_delta"})"
            "\n\n");
}

// A call without arguments must still end up with valid JSON. Whether any arguments will come is
// known only when the block stops, so the empty object is filled in there and not at the start.
TEST(Intake, MessagesToolUseWithoutArgumentsGetsAnEmptyObjectAtItsStop) {
  ReplyAccumulator acc = make_accumulator(kMsg, kChat);
  ASSERT_TRUE(convert_stream_frame(acc, kToolUseStart, "").ok());
  auto stop = convert_stream_frame(acc, R"({"type":"content_block_stop","index":0})", "");
  ASSERT_TRUE(stop.ok());
  // In the chat format arguments are a JSON text inside a string, hence the quotes around {}.
  EXPECT_NE(stop->find(R"("arguments":"{}")"), std::string::npos) << *stop;
  // The stored reply gets the same {} as the client, so the two do not drift apart.
  EXPECT_EQ(std::get<ReplyItem::ToolCall>(acc.reply.items[0].value).arguments, "{}");
  // A second stop adds nothing.
  auto again = convert_stream_frame(acc, R"({"type":"content_block_stop","index":0})", "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "");
}

// An upstream may put the full input into the start event. It is then turned into argument text at
// once, without waiting for deltas. The members come out as a before b because the JSON library
// keeps them in name order.
TEST(Intake, MessagesToolUseWithInputCarriesItAsArguments) {
  ReplyAccumulator acc = make_accumulator(kMsg, kMsg);
  auto start = convert_stream_frame(
      acc,
      R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f","input":{"b":2,"a":1}}})",
      "");
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(std::get<ReplyItem::ToolCall>(acc.reply.items[0].value).arguments, R"({"a":1,"b":2})");
  // The text returned for the start frame already contains the arguments as a delta, with the
  // inner quotes escaped since partial_json is a string.
  EXPECT_NE(start->find(R"("partial_json":"{\"a\":1,\"b\":2}")"), std::string::npos) << *start;
}

// The accumulator keeps finish reasons in chat terms whatever the client format. Both tool_use and
// pause_turn are stored as "stop" here, where no tool call was streamed.
TEST(Intake, MessagesStopReasonsMapToFinishReasons) {
  const std::pair<const char*, const char*> rows[] = {{"end_turn", "stop"},
                                                      {"tool_use", "stop"},
                                                      {"max_tokens", "length"},
                                                      {"refusal", "content_filter"},
                                                      {"pause_turn", "stop"}};
  for (const auto& [stop, finish] : rows) {
    // Finish reason and completion_seen outlive a frame, so a shared accumulator could let one row
    // pass on what the previous row had set.
    ReplyAccumulator acc = make_accumulator(kMsg, kMsg);
    // The first literal is made a std::string because two character pointers cannot be added. For
    // end_turn the data ends in "stop_reason":"end_turn"}}.
    ASSERT_TRUE(convert_stream_frame(
                    acc, std::string(R"({"type":"message_delta","delta":{"stop_reason":")") + stop + "\"}}", "")
                    .ok());
    EXPECT_EQ(acc.reply.finish_reason, finish) << stop;
    // Completion is recorded on message_delta, before message_stop arrives. Without it
    // message_stop is refused, as the last case of the failure table shows.
    EXPECT_TRUE(acc.completion_seen);
  }
}

// Covers an upstream that streams no items and delivers the whole output in its completing event.
// The items must still reach the client, stored under final: keys numbered by their place in the
// output.
TEST(Intake, ResponsesCompletedWithoutStreamedItemsEmitsThemUnderFinalKeys) {
  ReplyAccumulator acc = make_accumulator(kResp, kMsg);
  ASSERT_TRUE(convert_stream_frame(acc, R"({"type":"response.created","response":{}})", "").ok());
  const char* completed = R"({"type":"response.completed","response":{"id":"r","status":"completed",
      "output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Hello"}]},
                {"type":"function_call","call_id":"c1","name":"f","arguments":"{\"x\":1}"}],
      "usage":{"input_tokens":3,"output_tokens":4}}})";
  auto converted = convert_stream_frame(acc, completed, "");
  ASSERT_TRUE(converted.ok()) << converted.error().message;
  EXPECT_EQ(acc.open_outputs.count("final:0"), 1u);
  EXPECT_EQ(acc.open_outputs.count("final:1"), 1u);
  // The completing event closes the client stream as well, without waiting for a further frame.
  EXPECT_TRUE(acc.finished);
  const auto events = test_support::read_client_events(*converted);
  // Both blocks are opened before either is stopped, which is why the two stops stand together at
  // the end. There is no message_start, as this test does not call start_client_stream.
  EXPECT_EQ(test_support::event_outline(events, kMsg),
            "content_block_start, content_block_delta, content_block_start, content_block_delta, "
            "content_block_stop*2, message_delta, message_stop");
  EXPECT_EQ(acc.reply.usage.output_tokens, 4u);
}

// Once text has been streamed, the output in the completing event is not sent again, while usage
// and finish reason are still taken from it.
TEST(Intake, ResponsesCompletedAfterStreamedTextDoesNotRepeatIt) {
  ReplyAccumulator acc = make_accumulator(kResp, kChat);
  ASSERT_TRUE(convert_stream_frame(
                  acc, R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"delta":"Hel"})", "")
                  .ok());
  const char* completed = R"({"type":"response.incomplete","response":{"status":"incomplete",
      "incomplete_details":{"reason":"max_output_tokens"},
      "output":[{"type":"message","content":[{"type":"output_text","text":"Hello"}]}],
      "usage":{"input_tokens":3,"output_tokens":9}}})";
  auto converted = convert_stream_frame(acc, completed, "");
  ASSERT_TRUE(converted.ok()) << converted.error().message;
  ASSERT_EQ(acc.reply.items.size(), 1u);
  // Stays "Hel" even though the final output says "Hello": the final text is neither appended,
  // which would give "HelHello", nor used to fill in the missing letters.
  EXPECT_EQ(std::get<ReplyItem::Text>(acc.reply.items[0].value).text, "Hel");
  EXPECT_EQ(acc.reply.usage.output_tokens, 9u);
  // The incomplete reason max_output_tokens becomes "length", in the accumulator and in the chat
  // chunk checked next.
  EXPECT_EQ(acc.reply.finish_reason, "length");
  EXPECT_NE(converted->find(R"("finish_reason":"length")"), std::string::npos);
}

// These events repeat or merely announce what other events deliver, or carry reasoning. They must
// succeed with empty text, since an unknown type would end the stream with an error.
TEST(Intake, ResponsesReasoningAndBookkeepingEventsProduceNothing) {
  const char* types[] = {"response.created",
                         "response.in_progress",
                         "response.output_item.done",
                         "response.content_part.added",
                         "response.content_part.done",
                         "response.output_text.done",
                         "response.refusal.done",
                         "response.function_call_arguments.done",
                         "response.reasoning_summary_text.delta",
                         "response.reasoning_summary_part.added",
                         "response.reasoning"};
  for (const char* type : types) {
    ReplyAccumulator acc = make_accumulator(kResp, kResp);
    // The data is an empty object, so the type comes from the frame's name and the handler must
    // get by without any other member.
    auto converted = convert_stream_frame(acc, "{}", type);
    ASSERT_TRUE(converted.ok()) << type << ": " << converted.error().message;
    EXPECT_EQ(*converted, "") << type;
  }
  ReplyAccumulator acc = make_accumulator(kResp, kResp);
  // An added item of type message sends nothing by itself, unlike a function_call item, which is
  // opened as soon as it is added.
  auto message_item =
      convert_stream_frame(acc, R"({"output_index":0,"item":{"type":"message"}})", "response.output_item.added");
  ASSERT_TRUE(message_item.ok());
  EXPECT_EQ(*message_item, "");
}

// After the closing event, further frames are ignored before they are counted, parsed or checked.
TEST(Intake, NothingIsConvertedOnceFinished) {
  ReplyAccumulator acc = make_accumulator(kMsg, kChat);
  ASSERT_TRUE(convert_stream_frame(acc, R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", "").ok());
  // Depends on the message_delta before it, which supplied the stop reason. For a chat client this
  // closing includes the [DONE] line.
  auto stop = convert_stream_frame(acc, R"({"type":"message_stop"})", "");
  ASSERT_TRUE(stop.ok());
  EXPECT_NE(stop->find("data: [DONE]"), std::string::npos);
  const std::uint64_t counted = acc.total_bytes;
  // On an unfinished stream the second of these would fail to parse and the third would be an
  // unsupported event. Here each succeeds with empty text.
  for (const char* late : {"[DONE]", "not json", R"({"type":"bogus"})"}) {
    auto converted = convert_stream_frame(acc, late, "");
    ASSERT_TRUE(converted.ok());
    EXPECT_EQ(*converted, "");
  }
  EXPECT_EQ(acc.total_bytes, counted) << "frames after the end are not counted";
}

// A failing frame returns no text, so numbers used by events it had already produced must be given
// back. Otherwise the client would see a gap before the failure event.
TEST(Intake, FailingFrameGivesBackItsSequenceNumbers) {
  ReplyAccumulator acc = make_accumulator(kChat, kResp);
  ASSERT_TRUE(start_client_stream(acc).ok());
  // The two opening events of a Responses stream took numbers 0 and 1, so the next one is 2.
  ASSERT_EQ(acc.sequence_number, 2u);
  // The first choice converts and uses numbers from 2 on; the second then fails the whole frame
  // because its index is 1.
  auto converted =
      convert_stream_frame(acc, R"({"choices":[{"index":0,"delta":{"content":"a"}},{"index":1,"delta":{}}]})", "");
  ASSERT_FALSE(converted.ok());
  EXPECT_EQ(converted.error().message, "Multiple upstream choices cannot be converted");
  EXPECT_EQ(std::get<ReplyItem::Text>(acc.reply.items.at(0).value).text, "a") << "what the first choice did stays";
  EXPECT_EQ(acc.sequence_number, 2u) << "the client never saw those events";
  const auto events = test_support::read_client_events(emit_stream_failure(acc, "x"));
  // The failure is reported as a single event that takes up number 2, directly after what the
  // client has received.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].json["sequence_number"], 2);
}

}  // namespace
}  // namespace velmora::translation

namespace velmora::translation {
namespace {

// The same rule one level up: if a later frame in a chunk fails, the text of the earlier frames in
// that chunk is dropped and their sequence numbers are given back.
TEST(Intake, FailingChunkDropsItsTextAndItsSequenceNumbers) {
  ReplyAccumulator acc = test_support::make_accumulator(ApiFormat::messages, ApiFormat::responses);
  ASSERT_TRUE(start_client_stream(acc).ok());
  SsePendingBuffer pending;
  // Two whole frames in one chunk: a text delta that converts, then an unknown event that fails.
  const std::string chunk =
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
      "\"a\"}}\n\n"
      "data: {\"type\":\"bogus\"}\n\n";
  auto converted = convert_stream_chunk(acc, pending, chunk);
  ASSERT_FALSE(converted.ok());
  EXPECT_EQ(converted.error().message, "Unsupported upstream stream event: bogus");
  EXPECT_EQ(acc.sequence_number, 2u);
  const auto events = test_support::read_client_events(emit_stream_failure(acc, "x"));
  EXPECT_EQ(events.at(0).json["sequence_number"], 2);

  // A chunk that converts returns the text of all its frames.
  ReplyAccumulator ok = test_support::make_accumulator(ApiFormat::messages, ApiFormat::messages);
  SsePendingBuffer fresh;
  // Keeps the first frame up to and including its blank line, then adds a ping without one. The
  // ping is therefore incomplete, and only the text delta is converted.
  auto text = convert_stream_chunk(
      ok, fresh, chunk.substr(0, chunk.find("data: {\"type\":\"bogus")) + "data: {\"type\":\"ping\"}");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(test_support::event_outline(test_support::read_client_events(*text), ApiFormat::messages),
            "content_block_start, content_block_delta");
  // The unfinished frame waits in the buffer for the next chunk, which is why the same buffer has
  // to be passed for the whole of a stream.
  EXPECT_EQ(fresh.bytes, "data: {\"type\":\"ping\"}");
}

}  // namespace
}  // namespace velmora::translation
