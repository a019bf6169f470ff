// Upstream events read from their text against the same events read from their
// parsed values: wherever the text reader answers, it must have read exactly
// what the value reader reads (and the parser must accept the text), and whole
// streams converted either way must give the client the same bytes.

#include "translation/stream/upstream_events.h"

#include <gtest/gtest.h>

#include "support/fixture_files_support.h"
#include "support/json_damage_support.h"

#include <filesystem>
#include <random>

#include "common/json/access.h"
#include "translation/stream/stream_fixtures.h"
#include "translation/stream/stream_test_support.h"

namespace velmora::translation {
namespace {

using Json = nlohmann::json;

// Reads `text` both ways; true when the text reader answered.
bool check_readings(ApiFormat upstream, const std::string& text) {
  // An empty optional means the text reader declined, and nothing more is checked here. Whether
  // declining was right is left to the caller, which compares the returned bool with its own
  // expectation or simply counts it.
  const std::optional<UpstreamEvent> scanned = scan_upstream_event(text, upstream);
  if (!scanned) return false;
  const UpstreamEvent& event = *scanned;
  const Result<Json> parsed = parse_json_document(text);
  EXPECT_TRUE(parsed.ok()) << "read a text the parser refuses: " << text;
  // Still returns true, because the text reader did answer and the failed expectation above
  // already records the mismatch. Stopping here keeps the code below from dereferencing a result
  // that holds no value.
  if (!parsed.ok()) return true;
  EXPECT_TRUE(parsed->is_object()) << text;
  // The parsed value is the reference: both readers must produce equal UpstreamEvent objects. The
  // failure text prints just the type and index members, so a difference elsewhere has to be found
  // from the quoted input.
  const UpstreamEvent from_value = read_upstream_event(*parsed, upstream);
  EXPECT_TRUE(event == from_value) << "other members: " << text << "\ntype " << event.type << " / " << from_value.type
                                   << ", index " << event.index_text << " / " << from_value.index_text;
  return true;
}

// One input with its expected outcome. With read set to false the case demands that the text
// reader decline; with true it demands an answer, which check_readings then compares with the
// parsed value.
struct TextCase {
  const char* label;
  ApiFormat upstream;
  std::string text;
  bool read;  // whether the text reader answers
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of TextCase. It makes a failing parameter show its label; without it the struct would be printed
// as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.label;
}

class TextReading : public ::testing::TestWithParam<TextCase> {};

// Fails in both directions: when the reader answers a text it should decline, and when it starts
// declining one it used to read. The second would otherwise go unnoticed, since a declined text is
// not compared with anything.
TEST_P(TextReading, ReadsWhatTheValueReaderReads) {
  const TextCase& c = GetParam();
  EXPECT_EQ(check_readings(c.upstream, c.text), c.read) << c.label;
}

constexpr ApiFormat kChat = ApiFormat::chat_completions;
constexpr ApiFormat kMessages = ApiFormat::messages;

// Cases expected to be declined are a non-null "error" (even false), a number too large for a
// double such as 1e400, a root that is not an object, broken or trailing text, a Messages index
// that is negative, fractional or a string, a tool input object with members, and deep nesting.
// The last case opens one object and 128 arrays, 129 levels in all. Odd types alone are no reason
// to decline: a chat index of "1" or a tool input of [1] must still be read. For repeated members
// the last one counts.
INSTANTIATE_TEST_SUITE_P(
    Events, TextReading,
    ::testing::Values(
        TextCase{"chat content", kChat, R"({"choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})",
                 true},
        TextCase{"chat escaped content", kChat,
                 R"({"choices":[{"delta":{"content":"a\n\"b\"\\\/\b\f\r\t\u0000\u00e9\u20ac\ud83d\ude00"}}]})", true},
        TextCase{"chat content and refusal of other types", kChat,
                 R"({"choices":[{"delta":{"content":null,"refusal":5}},{"delta":{"refusal":"no"}}]})", true},
        TextCase{
            "chat repeated members keep the last", kChat,
            R"({"choices":[{"delta":{"content":"a","content":"b"},"delta":{"refusal":"r"},"finish_reason":"stop","finish_reason":null}],"usage":{"prompt_tokens":1},"usage":{"completion_tokens":2}})",
            true},
        TextCase{"chat repeated choices keep the last", kChat,
                 R"({"choices":[{"delta":{"content":"a"}}],"choices":{"x":1}})", true},
        TextCase{
            "chat choice indexes", kChat,
            R"({"choices":[{"index":0},{"index":-0},{"index":1.0},{"index":-3},{"index":"1"},{"index":18446744073709551616},{"index":2}]})",
            true},
        TextCase{
            "chat tool calls of every shape", kChat,
            R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c","function":{"name":"f","arguments":"{\"a\":1}"}},{"index":-1,"id":7,"function":{"name":null}},3,{"index":1.5,"function":"x"},{"function":{"arguments":"a","arguments":"b"},"function":{"name":"g"}}]}}]})",
            true},
        TextCase{"chat tool calls not an array", kChat, R"({"choices":[{"delta":{"tool_calls":{"index":0}}}]})", true},
        TextCase{"chat choices of other types", kChat, R"({"choices":[1,null,"x",[],{"delta":[]}]})", true},
        TextCase{
            "chat usage counts", kChat,
            R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":-1,"prompt_tokens_details":{"cached_tokens":4},"input_tokens_details":{"cached_tokens":2},"cache_read_input_tokens":1}})",
            true},
        TextCase{"chat error null", kChat, R"({"error":null,"choices":[{"delta":{"content":"x"}}]})", true},
        TextCase{"chat under an event name", kChat, R"({"choices":[{"delta":{"content":"x"}}]})", true},
        TextCase{"chat error", kChat, R"({"error":{"message":"overloaded"}})", false},
        TextCase{"chat error false", kChat, R"({"error":false})", false},
        TextCase{"chat escaped key", kChat, R"({"choi\u0063es":[{"delta":{"content":"x"}}]})", true},
        TextCase{"chat escaped key deep inside", kChat, R"({"choices":[{"delta":{"\u0063ontent":"x"}}]})", true},
        TextCase{"chat escaped usage keys", kChat,
                 R"({"usage":{"\u0070rompt_tokens":3,"prompt_tokens_d\u0065tails":{"cached\u005ftokens":1}}})", true},
        TextCase{"chat float the parser refuses", kChat, R"({"choices":[],"x":1e400})", false},
        TextCase{"chat float that underflows", kChat, R"({"choices":[],"x":1e-400,"usage":{"prompt_tokens":2}})", true},
        TextCase{"chat not an object", kChat, R"([{"choices":[]}])", false},
        TextCase{"chat null", kChat, "null", false}, TextCase{"chat not JSON", kChat, R"({"choices":[)", false},
        TextCase{"chat trailing text", kChat, R"({"choices":[]} x)", false},
        TextCase{"chat byte-order mark", kChat, "\xEF\xBB\xBF{\"choices\":[]}", true},
        TextCase{"messages text delta", kMessages,
                 R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi\n"}})", true},
        TextCase{"messages type missing", kMessages, R"({"index":3,"delta":{"type":"text_delta"}})", true},
        TextCase{"messages null type", kMessages, R"({"type":null})", true},
        TextCase{"messages type of another kind", kMessages, R"({"type":5})", true},
        TextCase{"messages repeated type keeps the last", kMessages, R"({"type":"ping","type":null})", true},
        TextCase{"responses-style delta text", kMessages, R"({"type":"x","delta":"t","delta":"u"})", true},
        TextCase{"delta of another type", kChat, R"({"delta":[{"text":"a"}],"choices":[]})", true},
        TextCase{"response status and usage", kChat,
                 R"({"response":{"status":"failed","usage":{"input_tokens":3}},"response":{"status":"fai\u006ced"}})",
                 true},
        TextCase{"response of another type", kMessages, R"({"response":5,"message":{"usage":[]}})", true},
        TextCase{"chat index of a messages event", kChat, R"({"index":-1,"content_block":{"input":{"a":1}}})", true},
        TextCase{"messages escaped type", kMessages, R"({"type":"message\u005fstop"})", true},
        TextCase{"messages missing and null index", kMessages, R"({"type":"content_block_stop","index":null})", true},
        TextCase{"messages large index", kMessages, R"({"type":"content_block_stop","index":18446744073709551615})",
                 true},
        TextCase{"messages negative index", kMessages, R"({"type":"content_block_stop","index":-1})", false},
        TextCase{"messages fractional index", kMessages, R"({"type":"content_block_stop","index":1.5})", false},
        TextCase{"messages text index", kMessages, R"({"type":"content_block_stop","index":"0"})", false},
        TextCase{
            "messages tool block with empty input", kMessages,
            R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"n","input":{}}})",
            true},
        TextCase{"messages tool block with input of another type", kMessages,
                 R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","input":[1]}})", true},
        TextCase{
            "messages tool block with input", kMessages,
            R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","input":{"b":1,"a":2}}})",
            false},
        TextCase{
            "messages repeated block keeps the last", kMessages,
            R"({"type":"content_block_start","content_block":{"type":"text","text":"a"},"content_block":{"id":"x"}})",
            true},
        TextCase{
            "messages repeated delta keeps the last", kMessages,
            R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a","partial_json":"b"},"delta":{"stop_reason":"end_turn"}})",
            true},
        TextCase{
            "messages stop reasons", kMessages,
            R"({"type":"message_delta","delta":{"stop_reason":"max_tokens","stop_reason":null},"usage":{"output_tokens":9}})",
            true},
        TextCase{
            "messages message usage", kMessages,
            R"({"type":"message_start","message":{"usage":{"input_tokens":5,"cache_creation_input_tokens":2,"cache_read_input_tokens":3}}})",
            true},
        TextCase{"messages message of another type", kMessages, R"({"type":"message_start","message":[]})", true},
        TextCase{"messages error", kMessages, R"({"type":"error","error":{"type":"overloaded_error"}})", false},
        TextCase{"messages escaped key", kMessages, R"({"type":"message_delta","usage":{"output_\u0074okens":1}})",
                 true},
        TextCase{
            "messages escaped keys of a block", kMessages,
            R"({"type":"content_block_start","\u0069ndex":2,"content_block":{"t\u0079pe":"text","te\u0078t":"a"}})",
            true},
        TextCase{"messages too deep", kMessages, "{\"x\":" + std::string(128, '[') + std::string(128, ']') + "}",
                 false}));

struct RecordedEvent {
  ApiFormat upstream;
  std::string event_name;
  std::string data;
};

// The data of every event of the recorded Chat Completions and Messages streams.
std::vector<RecordedEvent> recorded_events() {
  std::vector<RecordedEvent> events;
  // Ties each fixture folder to the format its streams are read as. The Responses folder is left
  // out here and is covered by the whole-stream test further down.
  for (const auto& [folder, upstream] : {std::pair{"chat-completions", kChat}, std::pair{"messages", kMessages}}) {
    const std::filesystem::path dir = velmora::test_support::fixture_path(std::string("upstream/") + folder);
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() != ".sse") continue;
      const std::string body =
          test_support::read_upstream_fixture(std::string(folder) + "/" + entry.path().filename().string());
      // Each file gets its own pending buffer, so an unfinished tail of one recording cannot run
      // into the start of the next. The body goes in as a single piece; splitting at awkward
      // places is exercised by the stream tests instead.
      SsePendingBuffer pending;
      const std::vector<SseFrame> frames = split_sse_frames(pending, body).value();
      for (const SseFrame& frame : frames) {
        // The "[DONE]" marker is not JSON, and ReadsEveryRecordedEvent hands each collected text
        // straight to Json::parse, which would throw on it.
        if (frame.data != "[DONE]") events.push_back({upstream, frame.event, frame.data});
      }
    }
  }
  return events;
}

TEST(TextReadingFixtures, ReadsEveryRecordedEvent) {
  const std::vector<RecordedEvent> events = recorded_events();
  // Guards against passing on nothing: if the fixtures went missing or stopped splitting into
  // events, the loop below would have little or nothing to check and still succeed.
  ASSERT_GT(events.size(), 100u);
  for (const RecordedEvent& e : events) {
    // The recorded error events carry a non-null "error": those need the value.
    const Json value = Json::parse(e.data);
    // The contains test has to come first, because operator[] on a const JSON object must not be
    // given an absent key. So {"error":null} and an event without the member are expected to be
    // read, while {"error":{"m":1}} is expected to be declined.
    const bool expected = !value.contains("error") || value["error"].is_null();
    EXPECT_EQ(check_readings(e.upstream, e.data), expected) << e.data;
  }
}

TEST(TextReadingFixtures, DamagedEventsAreReadAsTheirValuesOrNotAtAll) {
  const std::vector<RecordedEvent> events = recorded_events();
  // Needed before the loop, where the event is picked with a modulo by events.size(); an empty
  // list would mean dividing by zero.
  ASSERT_FALSE(events.empty());
  // A fixed seed makes each run repeat the same picks and damage, so a failure can be reproduced.
  // Changing the fixtures or the number of draws per round changes the sequence that follows.
  std::mt19937 rng(20261217);
  // Characters for the damage: JSON punctuation, digits and number signs, the letters of true,
  // false and null, then a control byte, DEL and bytes from 0x80 up that can leave ill-formed
  // UTF-8. Damage from this set tends to stay close to JSON, where two readers are most likely to
  // disagree.
  const std::string alphabet = "{}[]\",:\\ 0123456789-+.eEtrufalsnu\x01\x7F\x80\xBF\xC3\xED\xEF\xF4\xFF";
  std::size_t read = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    const RecordedEvent& e = events[rng() % events.size()];
    const std::string text = velmora::test_support::damage_json_text(e.data, rng, alphabet);
    // No outcome is expected for a given text, since damage may or may not leave it readable.
    // Declining is acceptable; answering is acceptable too, provided the comparison inside
    // check_readings holds.
    if (check_readings(e.upstream, text)) {
      ++read;
    } else {
      ++refused;
    }
    // HasFailure also sees the non-fatal failures recorded inside check_readings. Stopping at the
    // first one keeps a single defect from printing thousands of similar messages.
    if (::testing::Test::HasFailure()) break;
  }
  // Both outcomes must exceed 1000 of the 20000 rounds, or 5 percent, so the test cannot pass by
  // declining nearly everything or by barely damaging the texts. After an early break these counts
  // may fall short as well, so look at the first failure.
  EXPECT_GT(read, 1000u) << "the damage should often leave events the text reader reads";
  EXPECT_GT(refused, 1000u);
}

// What the usage tracker is shown, each event as its reader sees it: the
// members read from the text, or those of the parsed value.
class RecordingWatcher final : public UpstreamEventWatcher {
 public:
  explicit RecordingWatcher(ApiFormat upstream) : upstream_(upstream) {}

  // Reduces the parsed value to the same UpstreamEvent form that upstream_event_read receives.
  // Both callbacks therefore append to one list in arrival order, and lists from the two reading
  // modes can be compared directly.
  void upstream_event(const Json& event) override { shown.push_back(read_upstream_event(event, upstream_)); }
  void upstream_event_read(const UpstreamEvent& event) override { shown.push_back(event); }
  // Counts calls rather than setting a flag, so an end reported twice in one mode and once in the
  // other shows up as a difference.
  void upstream_done() override { ++done; }

  std::vector<UpstreamEvent> shown;
  int done = 0;

 private:
  ApiFormat upstream_;
};

// What one conversion leaves behind for comparison: the client's side in run, and the watcher's
// side in shown and done.
struct Converted {
  test_support::StreamRun run;
  std::vector<UpstreamEvent> shown;
  int done = 0;
};

// Builds the accumulator and watcher anew on each call, so no state passes from the text_first run
// to the parsed_only run. The two runs then differ in the reading argument alone.
Converted convert(ApiFormat upstream, ApiFormat client, const std::string& body, std::size_t chunk,
                  EventReading reading) {
  ToolNameContext tools;
  // Registers get_weather as a custom tool for both readings, so streams that call a tool of that
  // name are converted with a non-empty tool context.
  tools.custom_tools.insert("get_weather");
  ReplyAccumulator acc = test_support::make_accumulator(upstream, client, tools);
  RecordingWatcher watcher(upstream);
  Converted out;
  out.run = test_support::run_stream(acc, body, chunk, reading, &watcher);
  // The list can be moved out because run_stream has returned and the watcher gets no further
  // events. Its done counter is unaffected by the move and is read next.
  out.shown = std::move(watcher.shown);
  out.done = watcher.done;
  return out;
}

void expect_same_conversion(ApiFormat upstream, ApiFormat client, const std::string& body, std::size_t chunk) {
  const Converted text = convert(upstream, client, body, chunk, EventReading::text_first);
  const Converted value = convert(upstream, client, body, chunk, EventReading::parsed_only);
  // Compares the list of body chunks rather than the joined text, so the two readings must also
  // agree on where output is cut, not just on its bytes. The error comparison below lets a stream
  // fail, as long as both readings fail with the same message.
  EXPECT_EQ(text.run.chunks, value.run.chunks);
  EXPECT_EQ(text.run.error, value.run.error);
  EXPECT_EQ(text.run.finished, value.run.finished);
  EXPECT_TRUE(text.shown == value.shown) << "the tracker is shown other events";
  EXPECT_EQ(text.done, value.done);
}

const ApiFormat kClients[] = {ApiFormat::chat_completions, ApiFormat::responses, ApiFormat::messages};

TEST(TextReadingStreams, RecordedStreamsConvertAlikeWholeAndInSmallChunks) {
  int streams = 0;
  for (const auto& [folder, upstream] : {std::pair{"chat-completions", kChat}, std::pair{"messages", kMessages},
                                         std::pair{"responses", ApiFormat::responses}}) {
    const std::filesystem::path dir = velmora::test_support::fixture_path(std::string("upstream/") + folder);
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() != ".sse") continue;
      const std::string name = std::string(folder) + "/" + entry.path().filename().string();
      const std::string body = test_support::read_upstream_fixture(name);
      ++streams;
      for (ApiFormat client : kClients) {
        // Size 0 feeds the body whole; size 1 cuts between all bytes, including inside line
        // endings and multi-byte characters; 7 and 29 cut at shifting places within events. A
        // 30-byte body in chunks of 7 arrives as four full chunks and one of 2 bytes. With three
        // clients, each stream gets 12 comparisons, or 24 conversions.
        for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{29}}) {
          // Names the stream, client and chunk size on any failure below, since the expectations
          // inside expect_same_conversion do not know them. The client appears as the number of
          // its enumerator.
          SCOPED_TRACE(name + " to client " + std::to_string(static_cast<int>(client)) + " in chunks of " +
                       std::to_string(chunk));
          expect_same_conversion(upstream, client, body, chunk);
        }
      }
    }
  }
  // Catches a fixture folder that has lost its .sse files, which the loops above would pass over
  // in silence.
  EXPECT_GE(streams, 16);
}

// Streams whose events are edited so that conversion takes other turns (other
// indexes, types, repeated and escaped members, failures mid-stream).
TEST(TextReadingStreams, EditedStreamsConvertAlike) {
  const std::pair<const char*, ApiFormat> sources[] = {
      {"chat-completions/stream-parallel-tool-calls.sse", kChat},
      {"chat-completions/stream-tool-call-include-usage.sse", kChat},
      {"messages/stream-tool-use.sse", kMessages},
      {"messages/stream-thinking-signature.sse", kMessages},
  };
  // Plain text replacements, applied without regard to JSON structure. Adding "content":"x" at the
  // start of a delta gives a repeated member when the delta already has content, and the later,
  // original one counts. In an empty delta the same edit leaves a trailing comma, which is not
  // valid JSON; that is still a usable case, because both readings must then end the same way.
  const std::pair<const char*, const char*> edits[] = {
      {"\"index\":0", "\"index\":1"},
      {"\"index\":1", "\"index\":0"},
      {"\"index\":0", "\"index\":null"},
      {"\"content\":", "\"refusal\":"},
      {"\"content\":\"", "\"content\":\"\\u00e9\\n"},
      {"\"delta\":{", "\"delta\":{\"content\":\"x\","},
      {"\"id\":\"", "\"id\":\"other"},
      {"\"name\":\"", "\"n\\u0061me\":\""},
      {"\"text_delta\"", "\"input_json_delta\""},
      {"\"input_json_delta\"", "\"text_delta\""},
      {"\"tool_use\"", "\"text\""},
      {"\"input\":{}", "\"input\":{\"a\":[1,2.50]}"},
      {"\"type\":\"content_block_stop\"", "\"type\":null"},
      {"\"type\":\"message_delta\"", "\"type\":\"message_delta\",\"error\":{\"m\":1}"},
      {"\"finish_reason\":null", "\"finish_reason\":\"stop\""},
      {"\"usage\":{", "\"usage\":{\"prompt_tokens\":7,\"input_tokens\":8,"},
  };
  std::mt19937 rng(20261218);
  for (const auto& [fixture, upstream] : sources) {
    const std::string body = test_support::read_upstream_fixture(fixture);
    for (const auto& [from, to] : edits) {
      // Each edit once at a random occurrence, and at every occurrence.
      std::vector<std::size_t> at;
      // Collects the start of each occurrence in ascending order, which the backward pass further
      // down relies on.
      for (std::size_t p = body.find(from); p != std::string::npos; p = body.find(from, p + 1)) at.push_back(p);
      // Many edits belong to one format and do not occur in the other's fixtures. Skipping them
      // also keeps the random pick below from taking a modulo by zero.
      if (at.empty()) continue;
      std::string once = body;
      once.replace(at[rng() % at.size()], std::string_view(from).size(), to);
      std::string every = body;
      // Goes from the last occurrence to the first, because a replacement may change the length
      // and shift what follows it. Turning "index":0 into "index":null adds three characters, so
      // going forwards the second stored position would already be three too low.
      for (auto p = at.rbegin(); p != at.rend(); ++p) every.replace(*p, std::string_view(from).size(), to);
      for (ApiFormat client : kClients) {
        SCOPED_TRACE(std::string(fixture) + ": " + from + " -> " + to);
        // The single edit is fed in 13-byte chunks, so events arrive in pieces; the body edited
        // throughout is fed whole, so many changed events are converted within one chunk.
        expect_same_conversion(upstream, client, once, 13);
        expect_same_conversion(upstream, client, every, 0);
      }
    }
  }
}

}  // namespace
}  // namespace velmora::translation
