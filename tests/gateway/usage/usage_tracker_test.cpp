/*
 * Runs the usage tracker on a plain request record, without a server or a connection, and checks
 * what it leaves in the record's usage state and log. Bytes enter in pieces and are framed into
 * lines and events for a stream, or gathered into one body otherwise; tests about the meaning of
 * an event skip the framing and hand over parsed JSON. Counts, error text and completion build up
 * in the record until finishing turns them into a status, durations and a cost. Opening an attempt
 * clears that state and takes the prices, so it has to come before the attempt's bytes, and
 * finishing comes last.
 */
#include "gateway/usage/usage_tracker.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/records/performance_fingerprint.h"
#include "support/fixture_files_support.h"
#include "support/test_names_support.h"

namespace velmora::gateway {
namespace {

using config::ApiFormat;
using nlohmann::json;

// The longest line the tracker reads, 1 MiB. The count covers the "data: " prefix and a trailing
// carriage return but not the line feed.
constexpr std::size_t kLine = 1'048'576;
// One byte less than two full lines. It bounds the data values of one event, without their "data:
// " prefixes, as they are joined by line feeds; event_of shows how the last line feed is counted.
constexpr std::size_t kEvent = 2'097'151;
// The largest whole body that is read for usage, 16 MiB. A longer one still gives a successful
// log, without counts.
constexpr std::size_t kBody = 16'777'216;

// A record with the calls that drive it. The feeding methods return the object so that pieces can
// be chained, and the record stays open to the tests, which move its start times or set its flags
// directly.
struct Tracked {
  RecordState record;

  // Both start times get the same instant and the status is 200, so a test that changes nothing
  // else gets its outcome from the body and not from the HTTP status.
  explicit Tracked(bool stream, ApiFormat format = ApiFormat::chat_completions) {
    record.usage.request_started = record.usage.attempt_started = MonoClock::now();
    record.usage.event_stream = stream;
    record.usage.upstream_format = format;
    record.log.status_code = 200;
  }
  Tracked& feed(std::string_view bytes) {
    feed_stream_bytes(record, bytes);
    return *this;
  }
  Tracked& feed_bytewise(std::string_view bytes) {
    // The view covers one loop variable that changes with the next step, so whatever the tracker
    // needs from an unfinished line must already be in its own buffer.
    for (char c : bytes) feed_stream_bytes(record, std::string_view(&c, 1));
    return *this;
  }
  // dump() writes the JSON without raw line breaks, which keeps it on one data line. It also
  // writes plain names and one value per key, so tests about escapes or exact bytes use feed
  // instead.
  Tracked& event(const json& value) { return feed("data: " + value.dump() + "\n\n"); }
  // body_ended tells whether the upstream body ran to its end. False stands for a client that left
  // first, which changes the outcome for an unfinished stream or body.
  config::RequestLog finish(bool body_ended = true) { return finish_stream_observation(record, body_ended); }
};

const std::string kUsageEvent = R"({"usage":{"prompt_tokens":7,"completion_tokens":3}})";

// A data line of exactly `total` bytes (before its "\n") holding a usage event.
std::string usage_line_of(std::size_t total) {
  // The padding stands behind the usage member and inside the same object, so a line cut at the
  // limit would not be valid JSON. Counts therefore appear only if the full line was kept. `total`
  // must be at least the length of prefix and suffix, as the subtraction is unsigned.
  std::string prefix = R"(data: {"usage":{"prompt_tokens":7,"completion_tokens":3},"pad":")";
  std::string suffix = R"("})";
  return prefix + std::string(total - prefix.size() - suffix.size(), 'x') + suffix;
}

// ---- Line and event framing --------------------------------------------------

struct FramingCase {
  const char* label;
  std::string bytes;
  bool completed;  // "[DONE]" was read
};

class LineRules : public ::testing::TestWithParam<FramingCase> {};

// The marker is used as a probe: it is recognised only when framing yields exactly "[DONE]". Byte
// by byte, the line end, the field name and the value are split over calls, so the state kept
// between calls has to lead to the same result as one chunk.
TEST_P(LineRules, WholeChunkAndByteByByteAgree) {
  const FramingCase& c = GetParam();
  Tracked whole(true);
  whole.feed(c.bytes);
  EXPECT_EQ(whole.record.usage.completed, c.completed) << c.label;
  Tracked bytewise(true);
  bytewise.feed_bytewise(c.bytes);
  EXPECT_EQ(bytewise.record.usage.completed, c.completed) << c.label;
}

// The near misses show what is left over: "data:  [DONE]" loses one space and keeps " [DONE]",
// "\r\r\n" loses one carriage return and keeps "[DONE]\r", and the two halves join as "[DO\nNE]".
// An empty value followed by the marker gives "[DONE]" without a leading line feed. A marker with
// no blank line behind it stays pending and is not read.
INSTANTIATE_TEST_SUITE_P(
    Tracker, LineRules,
    ::testing::Values(FramingCase{"lf lines", "data: [DONE]\n\n", true},
                      FramingCase{"crlf lines drop one cr", "data: [DONE]\r\n\r\n", true},
                      FramingCase{"a lone cr line ends the event", "data: [DONE]\n\r\n", true},
                      FramingCase{"cr alone never ends a line", "data: [DONE]\r\r", false},
                      FramingCase{"only one trailing cr is dropped", "data: [DONE]\r\r\n\n", false},
                      FramingCase{"no space after the colon", "data:[DONE]\n\n", true},
                      FramingCase{"two spaces keep one", "data:  [DONE]\n\n", false},
                      FramingCase{"upper-case field name is ignored", "Data: [DONE]\n\n", false},
                      FramingCase{"all caps is ignored", "DATA: [DONE]\n\n", false},
                      FramingCase{"event without a blank line is never read", "data: [DONE]\n", false},
                      FramingCase{"other fields and comments are ignored",
                                  "event: done\n: keep-alive\nid: 4\ndata: [DONE]\n\n", true},
                      FramingCase{"data lines are joined with line feeds", "data: [DO\ndata: NE]\n\n", false},
                      FramingCase{"empty data value adds nothing", "data:\ndata: [DONE]\n\n", true}),
    test_support::label_name);

// The line feed that joins the two values falls between JSON tokens, where it is whitespace, so
// the split object parses. The same line feed inside "[DONE]" breaks the marker.
TEST(TrackerLines, JoinedDataLinesParseAsOneEvent) {
  Tracked t(true);
  t.feed("data: {\"usage\":\ndata: {\"prompt_tokens\":7,\"completion_tokens\":3}}\n\n");
  EXPECT_EQ(t.record.log.input_tokens, 7u);
  EXPECT_EQ(t.record.log.output_tokens, 3u);
}

// Text that does not parse costs its own event and nothing more; the next event starts from an
// empty buffer and is read.
TEST(TrackerLines, NonJsonEventIsIgnored) {
  Tracked t(true);
  t.feed("data: {not json\n\n").feed("data: " + kUsageEvent + "\n\n");
  EXPECT_EQ(t.record.log.input_tokens, 7u);
}

struct LineSizeCase {
  const char* label;
  std::size_t line_bytes;  // the data line, before its line end
  const char* line_end;
  std::size_t chunk;  // feed in pieces of this size (0: whole)
  bool read;
};

class LineSize : public ::testing::TestWithParam<LineSizeCase> {};

TEST_P(LineSize, LongLinesAreDroppedWholeAndTheNextLineIsRead) {
  const LineSizeCase& c = GetParam();
  // The extra line feed ends the long line's event, so the marker stands in an event of its own
  // and shows whether reading went on properly afterwards.
  std::string bytes = usage_line_of(c.line_bytes) + c.line_end + "\n" + "data: [DONE]\n\n";
  Tracked t(true);
  if (c.chunk == 0) {
    t.feed(bytes);
  } else {
    // substr shortens the last piece to what is left, so the length need not be a multiple of the
    // chunk.
    for (std::size_t at = 0; at < bytes.size(); at += c.chunk) t.feed(std::string_view(bytes).substr(at, c.chunk));
  }
  EXPECT_EQ(t.record.log.input_tokens.has_value(), c.read) << c.label;
  EXPECT_TRUE(t.record.usage.completed) << c.label << ": the line after the long one is read";
  // The overflow flag belongs to one line. If it stayed set after that line's end, the marker's
  // line would be dropped too.
  EXPECT_FALSE(t.record.usage.line_overflow) << c.label;
  // The bound holds even for the line of three times the limit, so the tracker must stop storing a
  // line once it is too long instead of collecting it and throwing it away at its end.
  EXPECT_LE(t.record.usage.line_buffer.capacity(), kLine + 64) << c.label;
}

// With "\r\n" a line of kLine bytes becomes kLine + 1 and is dropped, while kLine - 1 bytes just
// fit. 4093 does not divide 1 MiB, so the limit is crossed inside a piece and not on its edge.
INSTANTIATE_TEST_SUITE_P(Tracker, LineSize,
                         ::testing::Values(LineSizeCase{"exactly 1 MiB whole", kLine, "\n", 0, true},
                                           LineSizeCase{"exactly 1 MiB in pieces", kLine, "\n", 4093, true},
                                           LineSizeCase{"one byte more whole", kLine + 1, "\n", 0, false},
                                           LineSizeCase{"one byte more in pieces", kLine + 1, "\n", 4093, false},
                                           LineSizeCase{"far longer in pieces", 3 * kLine, "\n", 65536, false},
                                           LineSizeCase{"a trailing cr counts toward the limit", kLine, "\r\n", 0,
                                                        false},
                                           LineSizeCase{"cr within the limit", kLine - 1, "\r\n", 4093, true}),
                         test_support::label_name);

// Four data lines (each well under the line limit), the usage in the last;
// when it comes, the event holds `total` bytes less its own length: three
// values and the two line feeds that join them.
std::string event_of(std::size_t total) {
  const std::string last = R"(,"usage":{"prompt_tokens":7,"completion_tokens":3}})";
  // The line feed that joins the last line is not part of `total`. For kEvent the tracker holds
  // 2,097,100 bytes, and the last line adds 51 and its line feed, so the joined event comes to
  // 2,097,152 bytes. The 2 taken off below are the line feeds between the first three values.
  const std::size_t held = total - last.size();
  std::string values[3];
  std::size_t left = held - 2;
  for (int i = 0; i < 3; ++i) {
    std::string open = (i == 0 ? "{" : ",") + std::string("\"p") + std::to_string(i) + "\":\"";
    // The first two values get a third of the room each and the last takes what remains after its
    // own opening and closing quote, so rounding cannot change the sum. For the event cap that is
    // about 699,000 bytes a line, well below the line limit, so the event cap is the one being
    // tested.
    std::size_t pad = i < 2 ? left / 3 : left - values[0].size() - values[1].size() - open.size() - 1;
    values[i] = open + std::string(pad, 'x') + "\"";
  }
  EXPECT_EQ(values[0].size() + values[1].size() + values[2].size() + 2, held);
  // The values are pieces of one object cut between members, so the joining line feeds fall where
  // JSON allows whitespace. The last piece closes the object, which makes the event unreadable
  // without it.
  return "data: " + values[0] + "\ndata: " + values[1] + "\ndata: " + values[2] + "\ndata: " + last + "\n\n";
}

TEST(TrackerLines, EventDataUpToItsCapIsRead) {
  Tracked t(true);
  t.feed(event_of(kEvent));
  EXPECT_EQ(t.record.log.input_tokens, 7u);
}

TEST(TrackerLines, LineThatWouldPassTheEventCapIsSkipped) {
  Tracked t(true);
  t.feed(event_of(kEvent + 1));  // the usage line is skipped: the rest is no JSON
  EXPECT_FALSE(t.record.log.input_tokens.has_value());
  // The blank line empties the event data even though its content did not parse, so nothing is
  // carried into the next event.
  EXPECT_TRUE(t.record.usage.event_data.empty());
}

TEST(TrackerLines, EventKeepsWhatItHadWhenALineIsSkipped) {
  Tracked t(true);
  // With its prefix such a line has kLine - 4 bytes and passes the line limit. The usage event's
  // 51 bytes, a line feed and the first filler make 1,048,618; adding another 1,048,566 would pass
  // the event cap, so the second and third fillers are skipped. The kept filler is spaces after
  // complete JSON, which leaves the event readable.
  std::string big(kLine - 10, ' ');
  t.feed("data: " + kUsageEvent + "\ndata: " + big + "\ndata: " + big + "\ndata: " + big + "\n\n");
  EXPECT_EQ(t.record.log.input_tokens, 7u);
}

TEST(TrackerLines, FirstByteIsSetByTheFirstNonEmptyChunk) {
  Tracked t(true);
  // Moving the start back makes 250 ms appear to have passed without a sleep. The upper bound is
  // wide so that a slow machine does not fail the test.
  t.record.usage.request_started = MonoClock::now() - std::chrono::milliseconds(250);
  t.feed("");
  EXPECT_FALSE(t.record.log.first_byte_ms.has_value());
  // A single byte that is neither a full line nor part of an event is enough: the first byte is
  // timed on arrival, before framing.
  t.feed(":");
  ASSERT_TRUE(t.record.log.first_byte_ms.has_value());
  EXPECT_GE(*t.record.log.first_byte_ms, 250u);
  EXPECT_LT(*t.record.log.first_byte_ms, 5000u);
  const auto first = t.record.log.first_byte_ms;
  // If the time were taken again, it would now be at least 10,000 ms, so an equal value proves
  // that the first one was kept.
  t.record.usage.request_started -= std::chrono::seconds(10);
  t.feed("x");
  EXPECT_EQ(t.record.log.first_byte_ms, first);
}

// ---- Events ------------------------------------------------------------------

struct ContentCase {
  const char* label;
  const char* event;
  bool content;
};

class FirstContent : public ::testing::TestWithParam<ContentCase> {};

TEST_P(FirstContent, OnlyVisibleOutputCounts) {
  const ContentCase& c = GetParam();
  Tracked t(true);
  // First content is counted from the start of the attempt, unlike the first byte, which is
  // counted from the start of the request.
  t.record.usage.attempt_started = MonoClock::now() - std::chrono::milliseconds(120);
  observe_stream_frame(t.record, json::parse(c.event));
  EXPECT_EQ(t.record.log.first_content_ms.has_value(), c.content) << c.label;
  if (c.content) {
    EXPECT_GE(*t.record.log.first_content_ms, 120u) << c.label;
  }
}

// In Chat chunks the first choice alone is looked at, and its text or tool calls must not be
// empty. Typed events count for text, tool arguments and tool input, while reasoning, thinking and
// refusals do not. In a Messages delta a text member that is present decides by itself: with
// "text":"" the filled partial_json beside it is not consulted.
INSTANTIATE_TEST_SUITE_P(
    Tracker, FirstContent,
    ::testing::Values(
        ContentCase{"chat text", R"({"choices":[{"delta":{"content":"hi"}}]})", true},
        ContentCase{"chat empty text", R"({"choices":[{"delta":{"content":""}}]})", false},
        ContentCase{"chat tool call", R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})", true},
        ContentCase{"chat empty tool calls", R"({"choices":[{"delta":{"tool_calls":[]}}]})", false},
        ContentCase{"chat reasoning", R"({"choices":[{"delta":{"reasoning_content":"hm"}}]})", false},
        ContentCase{"chat refusal", R"({"choices":[{"delta":{"refusal":"no"}}]})", false},
        ContentCase{"second choice only", R"({"choices":[{"delta":{}},{"delta":{"content":"x"}}]})", false},
        ContentCase{"responses text", R"({"type":"response.output_text.delta","delta":"a"})", true},
        ContentCase{"responses arguments", R"({"type":"response.function_call_arguments.delta","delta":"{"})", true},
        ContentCase{"responses empty delta", R"({"type":"response.output_text.delta","delta":""})", false},
        ContentCase{"responses reasoning", R"({"type":"response.reasoning_summary_text.delta","delta":"a"})", false},
        ContentCase{"messages text", R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})",
                    true},
        ContentCase{"messages tool input",
                    R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}})", true},
        ContentCase{"messages thinking",
                    R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"a"}})", false},
        ContentCase{"messages empty text falls to partial json",
                    R"({"type":"content_block_delta","delta":{"text":"","partial_json":"x"}})", false}),
    test_support::label_name);

TEST(TrackerEvents, FirstContentKeepsTheFirstTimeAndNeedsAStream) {
  Tracked stream(true);
  stream.event(json::parse(R"({"choices":[{"delta":{"content":"a"}}]})"));
  const auto first = stream.record.log.first_content_ms;
  ASSERT_TRUE(first.has_value());
  // The attempt is made to look five seconds older, so a second measurement could not match the
  // first.
  stream.record.usage.attempt_started -= std::chrono::seconds(5);
  stream.event(json::parse(R"({"choices":[{"delta":{"content":"b"}}]})"));
  EXPECT_EQ(stream.record.log.first_content_ms, first);

  Tracked body(false);
  body.feed(R"({"choices":[{"delta":{"content":"a"}}]})");
  // A whole body is parsed when the record is finished, so the check comes after it. The body
  // would count as visible output in a stream; without one there is no moment of first content,
  // while the first byte is still timed.
  body.finish();
  EXPECT_FALSE(body.record.log.first_content_ms.has_value());
  EXPECT_TRUE(body.record.log.first_byte_ms.has_value());
}

struct ErrorCase {
  const char* label;
  const char* event;
  const char* error;
  bool completed;
};

class UpstreamErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(UpstreamErrors, ErrorTextsAndCompletion) {
  const ErrorCase& c = GetParam();
  Tracked t(true, ApiFormat::responses);
  observe_stream_frame(t.record, json::parse(c.event));
  EXPECT_EQ(t.record.log.error, c.error) << c.label;
  EXPECT_EQ(t.record.usage.completed, c.completed) << c.label;
}

// Error and completion are set independently. "response.failed" sets both, since it is a failure
// and also the last event; a failed status without that type, or an error member, sets the text
// and leaves the stream open. A null error member counts as no error, and a type that is not text
// is ignored.
INSTANTIATE_TEST_SUITE_P(
    Tracker, UpstreamErrors,
    ::testing::Values(
        ErrorCase{"error member", R"({"error":{"message":"x"}})", "Upstream returned an API error", false},
        ErrorCase{"null error member", R"({"error":null})", "", false},
        ErrorCase{"error type", R"({"type":"error","error":{"type":"overloaded_error"}})",
                  "Upstream returned an API error", false},
        ErrorCase{"response failed", R"({"type":"response.failed","response":{"status":"failed"}})",
                  "Upstream response failed", true},
        ErrorCase{"failed status alone", R"({"response":{"status":"failed"}})", "Upstream response failed", false},
        ErrorCase{"completed", R"({"type":"response.completed","response":{"status":"completed"}})", "", true},
        ErrorCase{"incomplete", R"({"type":"response.incomplete"})", "", true},
        ErrorCase{"message stop", R"({"type":"message_stop"})", "", true},
        ErrorCase{"message delta", R"({"type":"message_delta"})", "", false},
        ErrorCase{"type of another kind", R"({"type":7,"response":{"status":"in_progress"}})", "", false}),
    test_support::label_name);

TEST(TrackerEvents, ChatStreamWithTwoChoicesCompletesWhenBothFinish) {
  Tracked t(true);
  // Finish reasons are gathered by choice index until both expected choices have one. Index 5 must
  // not count, or together with index 0 it would make two. A missing index means 0, a second
  // reason for 0 adds nothing, and an empty or null reason for 1 finishes nothing, so completion
  // waits for the last event.
  t.record.usage.expected_choices = 2;
  t.event(json::parse(R"({"choices":[{"index":5,"finish_reason":"stop"}]})"));
  t.event(json::parse(R"({"choices":[{"finish_reason":"stop"}]})"));  // no index: 0
  t.event(json::parse(R"({"choices":[{"index":0,"finish_reason":"length"}]})"));
  t.event(json::parse(R"({"choices":[{"index":1,"finish_reason":""}]})"));
  t.event(json::parse(R"({"choices":[{"index":1,"finish_reason":null}]})"));
  EXPECT_FALSE(t.record.usage.completed);
  t.event(json::parse(R"({"choices":[{"index":1,"finish_reason":"stop"}]})"));
  EXPECT_TRUE(t.record.usage.completed);
}

TEST(TrackerEvents, DoneCompletesAChatStreamWithoutFinishReasons) {
  Tracked t(true);
  t.record.usage.expected_choices = 2;
  t.event(json::parse(R"({"choices":[{"index":0,"finish_reason":"stop"}]})"));
  EXPECT_FALSE(t.record.usage.completed);
  // The marker outranks the count of choices: one of two has finished and the stream is complete
  // all the same.
  t.feed("data: [DONE]\n\n");
  EXPECT_TRUE(t.record.usage.completed);
}

TEST(TrackerEvents, FinishReasonsCountOnlyForChatStreams) {
  // The other formats announce their end with typed events, so a Chat-shaped finish reason must
  // not complete them. The body case below shows that the format alone is not enough either: the
  // record must be a stream.
  for (ApiFormat format : {ApiFormat::responses, ApiFormat::messages}) {
    Tracked t(true, format);
    t.event(json::parse(R"({"choices":[{"index":0,"finish_reason":"stop"}]})"));
    EXPECT_FALSE(t.record.usage.completed);
  }
  Tracked body(false);
  observe_stream_frame(body.record, json::parse(R"({"choices":[{"index":0,"finish_reason":"stop"}]})"));
  EXPECT_FALSE(body.record.usage.completed);
}

// ---- Usage objects -----------------------------------------------------------

struct UsageCase {
  const char* label;
  ApiFormat format;
  bool stream;
  const char* event;
  std::optional<std::uint64_t> input, output;
  std::uint64_t cache_read, cache_write;
  bool final_counts;
};

class UsageNames : public ::testing::TestWithParam<UsageCase> {};

// Checks the counts as they stand right after one event, before finishing. A missing count stays
// empty while the cache counts start at zero, so "not reported" and "reported as 0" differ for
// input and output alone.
TEST_P(UsageNames, CountsAndFinality) {
  const UsageCase& c = GetParam();
  Tracked t(c.stream, c.format);
  observe_stream_frame(t.record, json::parse(c.event));
  EXPECT_EQ(t.record.log.input_tokens, c.input) << c.label;
  EXPECT_EQ(t.record.log.output_tokens, c.output) << c.label;
  EXPECT_EQ(t.record.log.cache_read_tokens, c.cache_read) << c.label;
  EXPECT_EQ(t.record.log.cache_write_tokens, c.cache_write) << c.label;
  EXPECT_EQ(t.record.usage.usage_final, c.final_counts) << c.label;
}

// Serves as the ceiling of the saturating sum, where plain unsigned addition would wrap round to a
// small number.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
using std::nullopt;

// Messages upstreams report cached input separately, so it is added: 10 + 5 + 2 = 17. Others
// already include it, and 10 stays 10. The first name present wins even when its value is no
// count, so "prompt_tokens":"12" hides "input_tokens":9. Counts are final in a Chat stream once
// both are there, in a Responses stream on completed or incomplete, in a Messages stream on
// message_delta, and in a whole body with whatever usage object it has.
INSTANTIATE_TEST_SUITE_P(
    Tracker, UsageNames,
    ::testing::Values(
        UsageCase{"chat final chunk", ApiFormat::chat_completions, true,
                  R"({"usage":{"prompt_tokens":12,"completion_tokens":4}})", 12, 4, 0, 0, true},
        UsageCase{"chat chunk with one count", ApiFormat::chat_completions, true, R"({"usage":{"prompt_tokens":12}})",
                  12, nullopt, 0, 0, false},
        UsageCase{"chat null usage", ApiFormat::chat_completions, true, R"({"usage":null})", nullopt, nullopt, 0, 0,
                  false},
        UsageCase{
            "chat cached tokens", ApiFormat::chat_completions, true,
            R"({"usage":{"prompt_tokens":12,"completion_tokens":4,"prompt_tokens_details":{"cached_tokens":8},"cache_read_input_tokens":2}})",
            12, 4, 8, 0, true},
        UsageCase{"first name present but not a count", ApiFormat::chat_completions, true,
                  R"({"usage":{"prompt_tokens":"12","input_tokens":9,"completion_tokens":1.5,"output_tokens":3}})",
                  nullopt, nullopt, 0, 0, false},
        UsageCase{"second names", ApiFormat::chat_completions, true,
                  R"({"usage":{"input_tokens":9,"output_tokens":3}})", 9, 3, 0, 0, true},
        UsageCase{"negative count", ApiFormat::chat_completions, true,
                  R"({"usage":{"prompt_tokens":-1,"completion_tokens":3}})", nullopt, 3, 0, 0, false},
        UsageCase{"usage is not an object", ApiFormat::chat_completions, true, R"({"usage":[1,2]})", nullopt, nullopt,
                  0, 0, false},
        UsageCase{"present cached tokens of another type keep the field", ApiFormat::chat_completions, true,
                  R"({"usage":{"prompt_tokens_details":{"cached_tokens":"x"},"cache_read_input_tokens":2}})", nullopt,
                  nullopt, 0, 0, false},
        UsageCase{
            "responses completed", ApiFormat::responses, true,
            R"({"type":"response.completed","response":{"usage":{"input_tokens":30,"output_tokens":6,"input_tokens_details":{"cached_tokens":10}}}})",
            30, 6, 10, 0, true},
        UsageCase{"responses in progress", ApiFormat::responses, true,
                  R"({"type":"response.in_progress","response":{"usage":{"input_tokens":30,"output_tokens":6}}})", 30,
                  6, 0, 0, false},
        UsageCase{"responses incomplete", ApiFormat::responses, true,
                  R"({"type":"response.incomplete","response":{"usage":{"input_tokens":3,"output_tokens":1}}})", 3, 1,
                  0, 0, true},
        UsageCase{"usage member before message usage", ApiFormat::messages, true,
                  R"({"usage":{"output_tokens":2},"message":{"usage":{"output_tokens":9}}})", nullopt, 2, 0, 0, false},
        UsageCase{
            "messages start is not final", ApiFormat::messages, true,
            R"({"type":"message_start","message":{"usage":{"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":2,"output_tokens":1}}})",
            17, 1, 5, 2, false},
        UsageCase{"messages delta is final", ApiFormat::messages, true,
                  R"({"type":"message_delta","usage":{"output_tokens":50}})", nullopt, 50, 0, 0, true},
        UsageCase{"messages sum saturates", ApiFormat::messages, false,
                  R"({"usage":{"input_tokens":18446744073709551615,"cache_read_input_tokens":5,"output_tokens":1}})",
                  kMax, 1, 5, 0, true},
        UsageCase{"chat upstream does not add cached tokens", ApiFormat::chat_completions, false,
                  R"({"usage":{"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":1}})", 10, 1, 5, 0, true},
        UsageCase{"any usage of a whole body is final", ApiFormat::responses, false, R"({"usage":{"output_tokens":1}})",
                  nullopt, 1, 0, 0, true},
        UsageCase{"no usage", ApiFormat::responses, false, R"({"id":"x"})", nullopt, nullopt, 0, 0, false}),
    test_support::label_name);

TEST(TrackerUsage, MessagesStreamAddsCacheReadsToInput) {
  Tracked t(true, ApiFormat::messages);
  t.feed(
      "event: message_start\n"
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10,"
      "\"cache_read_input_tokens\":5,\"output_tokens\":1}}}\n\n"
      "event: content_block_delta\n"
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"}}\n\n"
      "event: message_delta\n"
      "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":50}}\n\n"
      "event: message_stop\n"
      "data: {\"type\":\"message_stop\"}\n\n");
  // The input of 15 is 10 plus 5 cache reads from the first event. The later message_delta carries
  // just an output count, which replaces the 1 with 50 and makes the counts final, so the input
  // already read must survive it.
  config::RequestLog log = t.finish();
  EXPECT_EQ(log.status, "success");
  EXPECT_EQ(log.input_tokens, 15u);
  EXPECT_EQ(log.output_tokens, 50u);
  EXPECT_EQ(log.cache_read_tokens, 5u);
  EXPECT_TRUE(log.first_content_ms.has_value());
}

TEST(TrackerUsage, CountsThatAreNotFinalAreNotStored) {
  Tracked start_only(true, ApiFormat::messages);
  start_only.event(json::parse(
      R"({"type":"message_start","message":{"usage":{"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":1}}})"));
  // message_stop completes the stream, so the outcome is a success, but no event made the counts
  // final. Finishing then drops them, the cache count included, instead of logging the provisional
  // output of 1.
  start_only.event(json::parse(R"({"type":"message_stop"})"));
  config::RequestLog log = start_only.finish();
  EXPECT_EQ(log.status, "success");
  EXPECT_FALSE(log.input_tokens.has_value());
  EXPECT_FALSE(log.output_tokens.has_value());
  EXPECT_EQ(log.cache_read_tokens, 0u);

  Tracked no_usage(true);
  no_usage.event(json::parse(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"));
  log = no_usage.finish();
  EXPECT_EQ(log.status, "success");
  EXPECT_FALSE(log.input_tokens.has_value());
  EXPECT_FALSE(log.estimated_cost.has_value());
}

// message_delta makes the usage final, yet an output count without an input count is half a pair.
// Finishing stores the two together or not at all.
TEST(TrackerUsage, FinalButIncompleteCountsAreNotStored) {
  Tracked t(true, ApiFormat::messages);
  t.event(json::parse(R"({"type":"message_delta","usage":{"output_tokens":50}})"));
  t.event(json::parse(R"({"type":"message_stop"})"));
  config::RequestLog log = t.finish();
  EXPECT_FALSE(log.output_tokens.has_value());
}

TEST(TrackerUsage, EscapedNamesAreStillRead) {
  Tracked t(true, ApiFormat::messages);
  t.feed("data: {\"ty\\u0070e\":\"message_delta\",\"usage\":{\"output_tokens\":5}}\n\n");
  t.feed("data: {\"type\":\"message\\u005fstop\"}\n\n");
  EXPECT_TRUE(t.record.usage.usage_final);
  EXPECT_TRUE(t.record.usage.completed);
  EXPECT_EQ(t.record.log.output_tokens, 5u);
}

// ---- Recorded streams ------------------------------------------------------------

std::string fixture(const std::string& relative) {
  return velmora::test_support::read_fixture("upstream/" + relative);
}

struct RecordedCase {
  const char* label;
  const char* file;
  ApiFormat format;
  const char* status;
  std::string error;
  std::optional<std::uint64_t> input, output;
};

class RecordedStreams : public ::testing::TestWithParam<RecordedCase> {};

TEST_P(RecordedStreams, GiveTheirOutcomeAndTokens) {
  const RecordedCase& c = GetParam();
  const std::string body = fixture(c.file);
  // Stops at once on an empty fixture, which would otherwise show up as a puzzling set of wrong
  // outcomes below.
  ASSERT_FALSE(body.empty()) << c.label;
  // 0 means the whole recording in one call. Seven bytes is shorter than most field names and
  // values, so the second run cuts lines, JSON and line ends at many places and must give the same
  // log.
  for (std::size_t chunk : {std::size_t{0}, std::size_t{7}}) {
    Tracked t(true, c.format);
    if (chunk == 0) {
      t.feed(body);
    } else {
      for (std::size_t at = 0; at < body.size(); at += chunk) t.feed(std::string_view(body).substr(at, chunk));
    }
    config::RequestLog log = t.finish();
    EXPECT_EQ(log.status, c.status) << c.label;
    EXPECT_EQ(log.error, c.error) << c.label;
    EXPECT_EQ(log.input_tokens, c.input) << c.label;
    EXPECT_EQ(log.output_tokens, c.output) << c.label;
    // In these recordings visible output and an output count go together: the failed ones are
    // expected to have neither. A new recording that breaks off after some text would need an
    // expectation of its own.
    EXPECT_EQ(log.first_content_ms.has_value(), c.output.has_value()) << c.label;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tracker, RecordedStreams,
    ::testing::Values(
        RecordedCase{"chat with usage", "chat-completions/stream-text-include-usage.sse", ApiFormat::chat_completions,
                     "success", "", 78, 9},
        RecordedCase{"chat text", "chat-completions/stream-text.sse", ApiFormat::chat_completions, "success", "", 14,
                     30},
        RecordedCase{"messages padded", "messages/stream-text-padded.sse", ApiFormat::messages, "success", "", 20, 5},
        RecordedCase{"messages tool use", "messages/stream-tool-use.sse", ApiFormat::messages, "success", "", 377, 65},
        RecordedCase{"responses text", "responses/stream-text.sse", ApiFormat::responses, "success", "", 20, 10},
        RecordedCase{"responses failed", "responses/stream-error-failed.sse", ApiFormat::responses, "error",
                     "Upstream response failed", std::nullopt, std::nullopt},
        RecordedCase{"messages overloaded", "messages/stream-error-overloaded.sse", ApiFormat::messages, "error",
                     "Upstream returned an API error", std::nullopt, std::nullopt}),
    test_support::label_name);

// ---- Whole bodies ------------------------------------------------------------

std::string usage_body_of(std::size_t total) {
  std::string body = R"({"usage":{"prompt_tokens":7,"completion_tokens":3}})";
  // Spaces after a JSON document are allowed, so the padded body stays valid and its size alone
  // decides whether it is read. `total` must not be smaller than the document.
  return body + std::string(total - body.size(), ' ');
}

TEST(TrackerBody, BodyUpToSixteenMebibytesIsRead) {
  for (std::size_t size : {kBody, kBody + 1}) {
    Tracked t(false);
    std::string body = usage_body_of(size);
    const std::size_t half = size / 2;
    // Two halves make the limit apply to what has gathered over several calls, not to the size of
    // one chunk.
    t.feed(std::string_view(body).substr(0, half)).feed(std::string_view(body).substr(half));
    config::RequestLog log = t.finish();
    EXPECT_EQ(log.status, "success");
    EXPECT_EQ(log.input_tokens.has_value(), size == kBody) << size;
    // clear() would normally leave a string's capacity as it is, so a small capacity shows that
    // the megabytes were really given back and do not stay with the record.
    EXPECT_LT(t.record.usage.line_buffer.capacity(), 64u) << "the body buffer is released";
  }
}

TEST(TrackerBody, OverflowLastsForTheAttempt) {
  Tracked t(false);
  // The "x" passes the limit and the buffer is dropped. The usage text that follows is a complete
  // document by itself, so it would be taken for the body if the tracker started collecting again;
  // the overflow has to hold until the attempt is over.
  t.feed(std::string(kBody, ' ')).feed("x").feed(kUsageEvent);
  EXPECT_TRUE(t.record.usage.line_buffer.empty());
  EXPECT_FALSE(t.finish().input_tokens.has_value());
}

TEST(TrackerBody, HealthVerdictReadsTheBodyOnce) {
  Tracked t(false);
  t.record.log.status_code = 429;
  t.feed(R"({"error":{"message":"slow down"},"usage":{"prompt_tokens":1,"completion_tokens":1}})");
  // True means the attempt failed. The first call parses the body, sets the error text and
  // releases the buffer.
  EXPECT_TRUE(finish_body_observation(t.record));
  EXPECT_TRUE(t.record.usage.line_buffer.empty());
  t.record.log.error.clear();  // a second read would set it again
  // With the error erased and the body gone, nothing is left to call a failure: this verdict rests
  // on the error text and not on the 429. Finishing does look at the status, which is why the log
  // ends with the HTTP text instead of the API error.
  EXPECT_FALSE(finish_body_observation(t.record));
  EXPECT_EQ(t.finish().error, "Request failed (HTTP 429)");
}

TEST(TrackerBody, HealthVerdict) {
  Tracked ok_body(false);
  ok_body.feed(R"({"id":"x"})");
  EXPECT_FALSE(finish_body_observation(ok_body.record));

  Tracked open_stream(true);
  open_stream.event(json::parse(R"({"choices":[{"delta":{"content":"a"}}]})"));
  // A stream that has not completed counts as failed at this moment. The verdict is not stored, so
  // asking again after the marker gives the other answer.
  EXPECT_TRUE(finish_body_observation(open_stream.record));
  open_stream.feed("data: [DONE]\n\n");
  EXPECT_FALSE(finish_body_observation(open_stream.record));

  Tracked error_stream(true, ApiFormat::messages);
  error_stream.event(json::parse(R"({"type":"error","error":{"type":"overloaded_error"}})"));
  error_stream.event(json::parse(R"({"type":"message_stop"})"));
  // Completion does not outweigh an error: the stream ended with message_stop, and the earlier
  // error event still makes it a failure.
  EXPECT_TRUE(finish_body_observation(error_stream.record));
}

// ---- Attempts, outcome and cost ------------------------------------------------

routing::RouteDecision decision_with(config::Model model) {
  routing::RouteDecision d;
  // The identifying fields are overwritten and the prices of the given model are kept. The model's
  // own id and its upstream model_id differ on purpose, so a test can tell which of them reached
  // which log field.
  model.id = "m1";
  model.name = "Model One";
  model.model_id = "vendor/one";
  model.provider_id = "p1";
  d.candidate.model = model;
  d.candidate.provider.id = "p1";
  d.candidate.provider.name = "Provider One";
  d.candidate.provider.base_url = "https://example.test/v1";
  d.recommendation.source = "local";
  d.recommendation.reason = "cheapest";
  return d;
}

TEST(TrackerAttempt, BeginResetsTheAttemptAndCopiesTheChoice) {
  Tracked t(true);
  t.record.usage.request_started -= std::chrono::seconds(3);
  // Leaves both buffers in use: a complete data line waiting for its blank line, and a
  // half-received "[DO". Left in place, either one would run into the next attempt's first bytes.
  t.feed("data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\ndata: [DO");
  t.record.usage.completed = true;
  t.record.usage.line_overflow = true;
  t.record.usage.finished_choices.insert(0);
  t.record.log.error = "Upstream connection interrupted";
  t.record.log.first_content_ms = 5;
  t.record.log.cache_read_tokens = 4;
  t.record.log.performance_context_tokens = 99;
  t.record.log.estimated_cost = 1.5;

  begin_attempt_usage(t.record, decision_with(config::Model{}));
  const UsageTracker& u = t.record.usage;
  // Both names refer to the live record and are not copies, so the timing checks at the end see
  // the values set by the bytes fed there.
  const config::RequestLog& log = t.record.log;
  EXPECT_TRUE(u.line_buffer.empty());
  EXPECT_TRUE(u.event_data.empty());
  EXPECT_FALSE(u.line_overflow || u.completed || u.usage_final);
  EXPECT_TRUE(u.finished_choices.empty());
  EXPECT_LT(MonoClock::now() - u.attempt_started, std::chrono::seconds(1));
  // The request started three seconds before the attempt, and opening an attempt must renew the
  // second time without touching the first. Otherwise time spent on earlier attempts would vanish
  // from the totals.
  EXPECT_GE(u.attempt_started - u.request_started, std::chrono::seconds(3));
  EXPECT_TRUE(log.error.empty());
  EXPECT_FALSE(log.first_byte_ms || log.first_content_ms || log.input_tokens || log.output_tokens);
  EXPECT_EQ(log.cache_read_tokens, 0u);
  EXPECT_EQ(log.performance_context_tokens, 0u);
  EXPECT_EQ(log.performance_model_id, "m1");
  EXPECT_EQ(log.performance_fingerprint,
            config::performance_fingerprint(decision_with({}).candidate.model, decision_with({}).candidate.provider));
  EXPECT_EQ(log.provider_name, "Provider One");
  EXPECT_EQ(log.model_name, "Model One");
  EXPECT_EQ(log.model_id, "vendor/one");
  EXPECT_EQ(log.source, "local");
  EXPECT_EQ(log.reason, "cheapest");
  EXPECT_EQ(log.estimated_cost, 1.5) << "left for the end";
  EXPECT_FALSE(u.prices.has_value()) << "zero prices without flags are unknown";

  // First byte counts from the request, first content from the attempt.
  t.feed("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n");
  EXPECT_GE(*log.first_byte_ms, 3000u);
  EXPECT_LT(*log.first_content_ms, 1000u);
}

// start_usage_tracker is the narrower way to begin: it takes a model and a provider without a
// route decision. Timing is reset as usual, but descriptive fields such as the provider name are
// left as they were.
TEST(TrackerAttempt, SpeedTestStartChangesOnlyTimingAndPerformanceFields) {
  Tracked t(true);
  t.record.log.provider_name = "kept";
  t.record.log.first_byte_ms = 4;
  routing::RouteDecision d = decision_with(config::Model{});
  start_usage_tracker(t.record, d.candidate.model, d.candidate.provider, 32);
  EXPECT_EQ(t.record.log.performance_model_id, "m1");
  EXPECT_EQ(t.record.log.performance_context_tokens, 32u);
  EXPECT_FALSE(t.record.log.first_byte_ms.has_value());
  EXPECT_EQ(t.record.log.provider_name, "kept");
  EXPECT_FALSE(t.record.usage.prices.has_value());
}

struct PriceCase {
  const char* label;
  config::Model model;
  const char* usage;  // a whole body
  // Empty when no cost can be given, which differs from a cost of zero.
  std::optional<double> cost;
};

// The optional flags tell whether a price is known, apart from its value: a price of 0 with the
// flag set is a free model, and a price of 1 with the flag false is unusable. Without a cache
// argument the model's default cache price stays.
config::Model priced(double in, double out, std::optional<double> cache, std::optional<bool> in_flag = {},
                     std::optional<bool> cache_flag = {}) {
  config::Model m;
  m.input_cost_per_million = in;
  m.output_cost_per_million = out;
  m.input_price_known = in_flag;
  if (cache) m.cache_cost_per_million = *cache;
  m.cache_price_known = cache_flag;
  return m;
}

class Cost : public ::testing::TestWithParam<PriceCase> {};

TEST_P(Cost, EstimatedAtTheEnd) {
  const PriceCase& c = GetParam();
  Tracked t(false, ApiFormat::responses);
  // Prices are taken from the model when the attempt opens, so this has to come before the body is
  // fed; the later finish works with what was kept here.
  begin_attempt_usage(t.record, decision_with(c.model));
  t.feed(c.usage);
  config::RequestLog log = t.finish();
  ASSERT_EQ(log.estimated_cost.has_value(), c.cost.has_value()) << c.label;
  if (c.cost) {
    EXPECT_NEAR(*log.estimated_cost, *c.cost, 1e-12) << c.label;
  }
}

// Prices are per million tokens. The first case splits 1000 input tokens into 700 at 1 and 300
// cached at 0.5, plus 200 output at 2: 700 + 150 + 400 = 1250, or 0.00125. Cached tokens are
// capped at the input, so 300 cached of 100 input cost 100 * 0.5 = 50, or 0.00005. A part whose
// price is not known, a cache write or a missing count leaves the cost empty instead of too low.
INSTANTIATE_TEST_SUITE_P(
    Tracker, Cost,
    ::testing::Values(
        PriceCase{"cached input at the cache price", priced(1, 2, 0.5),
                  R"({"usage":{"input_tokens":1000,"output_tokens":200,"input_tokens_details":{"cached_tokens":300}}})",
                  0.00125},
        PriceCase{"cached input without a cache price", priced(1, 2, std::nullopt),
                  R"({"usage":{"input_tokens":1000,"output_tokens":200,"input_tokens_details":{"cached_tokens":300}}})",
                  std::nullopt},
        PriceCase{"no cache reads need no cache price", priced(1, 2, std::nullopt),
                  R"({"usage":{"input_tokens":1000,"output_tokens":200}})", 0.0014},
        PriceCase{"cache writes give no cost", priced(1, 2, 0.5),
                  R"({"usage":{"input_tokens":1000,"output_tokens":200,"cache_creation_input_tokens":1}})",
                  std::nullopt},
        PriceCase{"more cached than input", priced(1, 2, 0.5),
                  R"({"usage":{"input_tokens":100,"output_tokens":0,"input_tokens_details":{"cached_tokens":300}}})",
                  0.00005},
        PriceCase{"free input flagged known", priced(0, 2, std::nullopt, true),
                  R"({"usage":{"input_tokens":1000,"output_tokens":200}})", 0.0004},
        PriceCase{"input price flagged unknown", priced(1, 2, std::nullopt, false),
                  R"({"usage":{"input_tokens":1000,"output_tokens":200}})", std::nullopt},
        PriceCase{"cache price flagged unknown", priced(1, 2, 0.5, {}, false),
                  R"({"usage":{"input_tokens":1000,"output_tokens":200,"input_tokens_details":{"cached_tokens":300}}})",
                  std::nullopt},
        PriceCase{"missing output count", priced(1, 2, 0.5), R"({"usage":{"input_tokens":1000}})", std::nullopt}),
    test_support::label_name);

// The state just before finishing on the left of the table, the status and error text it must lead
// to on the right.
struct OutcomeCase {
  const char* label;
  std::string error_before;
  bool body_ended;
  std::uint16_t status;
  bool stream;
  bool completed;
  const char* status_written;
  std::string error_written;
};

class Outcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(Outcome, FirstMatchingRow) {
  const OutcomeCase& c = GetParam();
  Tracked t(c.stream);
  t.record.log.status_code = c.status;
  t.record.log.error = c.error_before;
  // Completion and error are set directly, so the choice of outcome is tested apart from the
  // events that normally lead to it.
  t.record.usage.completed = c.completed;
  t.record.usage.request_started -= std::chrono::milliseconds(40);
  config::RequestLog log = t.finish(c.body_ended);
  EXPECT_EQ(log.status, c.status_written) << c.label;
  EXPECT_EQ(log.error, c.error_written) << c.label;
  EXPECT_GE(log.duration_ms, 40u) << c.label;
  EXPECT_EQ(t.record.log, log) << "the copy is the record's log";
}

// Finishing both writes this text and recognises it when it was recorded earlier, so the
// comparison depends on the exact wording.
const std::string kGone = "Client disconnected before completion";

// An error already recorded comes first. It gives "error", except that the client-gone text gives
// "cancelled" when the body did not end and the status is 2xx. Next, a status outside 200 to 299
// gives its HTTP text, even for a completed stream. What is left is a success if the stream
// completed or a plain body ended. Otherwise a stream whose body ended broke off early, and a body
// that did not end means the client left.
INSTANTIATE_TEST_SUITE_P(
    Tracker, Outcome,
    ::testing::Values(
        OutcomeCase{"client gone recorded", kGone, false, 200, true, false, "cancelled", kGone},
        OutcomeCase{"client gone text with the body ended", kGone, true, 200, true, false, "error", kGone},
        OutcomeCase{"client gone text on an error status", kGone, false, 500, false, false, "error", kGone},
        OutcomeCase{"other error", "Upstream connection interrupted", false, 200, true, true, "error",
                    "Upstream connection interrupted"},
        OutcomeCase{"error status", "", true, 502, false, false, "error", "Request failed (HTTP 502)"},
        OutcomeCase{"error status dropped", "", false, 404, true, true, "error", "Request failed (HTTP 404)"},
        OutcomeCase{"body ended", "", true, 200, false, false, "success", ""},
        OutcomeCase{"stream ended complete", "", true, 201, true, true, "success", ""},
        OutcomeCase{"stream ended early", "", true, 200, true, false, "error",
                    "Upstream stream ended before completion"},
        OutcomeCase{"client left after the marker", "", false, 200, true, true, "success", ""},
        OutcomeCase{"client left a body", "", false, 200, false, false, "cancelled", kGone},
        OutcomeCase{"client left an open stream", "", false, 299, true, false, "cancelled", kGone},
        OutcomeCase{"300 is not 2xx", "", true, 300, false, false, "error", "Request failed (HTTP 300)"}),
    test_support::label_name);

TEST(TrackerOutcome, UpstreamErrorBodyGivesItsText) {
  Tracked t(false);
  t.record.log.status_code = 429;
  // The body is parsed on finishing, before the outcome is chosen, so its error text is in place
  // when the status is looked at and is not replaced by the HTTP text. With no body, as in the
  // second half, the HTTP text is what remains.
  t.feed(R"({"error":{"type":"rate_limit"}})");
  config::RequestLog log = t.finish();
  EXPECT_EQ(log.status, "error");
  EXPECT_EQ(log.error, "Upstream returned an API error");

  Tracked empty(false);
  empty.record.log.status_code = 502;
  EXPECT_EQ(empty.finish().error, "Request failed (HTTP 502)");
}

TEST(TrackerOutcome, DurationsCountFromRequestAndAttempt) {
  Tracked t(false);
  // The two starts lie 600 ms apart, so the upper bound on the upstream duration would fail if it
  // were counted from the request, and it still leaves room for a slow run.
  t.record.usage.request_started = MonoClock::now() - std::chrono::milliseconds(900);
  t.record.usage.attempt_started = MonoClock::now() - std::chrono::milliseconds(300);
  config::RequestLog log = t.finish();
  EXPECT_GE(log.duration_ms, 900u);
  EXPECT_GE(log.upstream_duration_ms, 300u);
  EXPECT_LT(log.upstream_duration_ms, 900u);
}

}  // namespace
}  // namespace velmora::gateway
