// The tracker's event reader against the JSON parser it stands in for: on
// every text the reader agrees with parse_json_document (same verdict, same
// facts). The same holds for the facts taken from the translator's reading of
// an event, wherever the translator reads it.

#include "gateway/usage/usage_event_facts.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "common/json/access.h"
#include "common/json/compact.h"
#include "common/json/reader.h"
#include "support/json_damage_support.h"
#include "support/recorded_json_support.h"
#include "support/test_names_support.h"
#include "translation/stream/upstream_events.h"

namespace velmora::gateway::detail {
namespace {

namespace testing = velmora::gateway::test_support;

using Outcome = ScanOutcome;

// The facts a tracker in body mode reads: the stream-only ones cleared.
EventFacts body_part(EventFacts f) {
  // The compact document is read as a whole body, which has no deltas and no finished choices to
  // report. The parser's facts do hold them for a text with choices, so they are reset here;
  // otherwise a text such as a recorded stream chunk would differ for no reason.
  f.choices_array = f.first_delta_content = f.first_delta_tool_calls = false;
  f.finished_indexes.clear();
  f.delta_text_member = false;
  f.delta_text = f.delta_partial_json = TextFact::absent;
  return f;
}

// The reader's verdict, checked against the parser's.
Outcome check_against_parser(const std::string& text) {
  EventFacts facts;
  std::string decoded_type;
  const Outcome outcome = scan_event_facts(text, facts, decoded_type);
  const Result<nlohmann::json> parsed = translation::parse_json_document(text);
  // The two verdicts bind in opposite directions: a refusal means the parser must refuse too, and
  // facts mean it must accept and yield equal facts. An outcome that is neither makes no claim
  // here; it shows up when the caller compares the returned value with the one it expects.
  if (outcome == Outcome::invalid) {
    EXPECT_FALSE(parsed.ok()) << "refused a document: " << text.substr(0, 200);
  } else if (outcome == Outcome::facts) {
    EXPECT_TRUE(parsed.ok()) << "read a text the parser refuses (" << (parsed.ok() ? "" : parsed.error().message)
                             << "): " << text.substr(0, 200);
    // A failed EXPECT does not stop the function, so the parsed value is tested again before it is
    // dereferenced. ASSERT is no option here, as GoogleTest allows it only in functions that
    // return void.
    if (parsed.ok()) {
      EXPECT_TRUE(facts == event_facts(*parsed)) << "other facts: " << text.substr(0, 200);
    }
  }
  // A whole body read from its compact document: the body's facts of the text.
  if (const std::optional<translation::CompactDocument> compact = translation::compact_json_document(text)) {
    std::string decoded;
    // The compact document's facts are compared with the reduced form of the parser's facts, and
    // just where the parser gave a document to compare with.
    const EventFacts from_members = body_facts(*compact, decoded);
    if (parsed.ok()) {
      EXPECT_TRUE(from_members == body_part(event_facts(*parsed)))
          << "other facts from the compact document: " << text.substr(0, 200);
    }
  }
  // What a translated stream hands over instead: the translator's reading.
  for (const translation::ApiFormat upstream :
       {translation::ApiFormat::chat_completions, translation::ApiFormat::messages}) {
    // Each text is offered to the translator under both formats, whatever shape it has, so a Chat
    // chunk is also tried as a Messages event. An empty result means the translator did not read
    // the text, which is allowed. Once it does read one, its facts must equal the parser's.
    const std::optional<translation::UpstreamEvent> event = translation::scan_upstream_event(text, upstream);
    if (!event) continue;
    EXPECT_TRUE(parsed.ok()) << "the translator read a text the parser refuses: " << text.substr(0, 200);
    if (parsed.ok()) {
      EXPECT_TRUE(event_facts(*event) == event_facts(*parsed))
          << "other facts from the translator's reading: " << text.substr(0, 200);
    }
  }
  // The verdict goes back to the caller because agreement alone proves little: the scanner and the
  // parser could accept the same bad text. The tables below pin the expected answer as well.
  return outcome;
}

// One text with the verdict the scanner must give. The facts themselves are not listed, since
// check_against_parser derives them from the parser's document.
struct TextCase {
  const char* label;
  std::string text;
  Outcome expected;
};

class EventReader : public ::testing::TestWithParam<TextCase> {};

TEST_P(EventReader, AgreesWithTheParser) {
  const TextCase& c = GetParam();
  EXPECT_EQ(check_against_parser(c.text), c.expected) << c.label;
}

// The brackets open one inside another, so nested(2) is "[[]]" and the argument equals the number
// of levels. An object around it adds one more level.
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Accepted nesting ends at 128 levels: one object around nested(127) makes 128, while nested(128),
// or nested(127) two objects deep, makes 129 and is refused. Numbers are refused when they
// overflow a double, as 1e400 or a 1 with 400 zeros do, but 1e-400 merely underflows and passes.
// 18446744073709551616 is one past the largest 64-bit count and is still valid JSON, so the text
// is read and the facts decide what it is worth.
INSTANTIATE_TEST_SUITE_P(
    Facts, EventReader,
    ::testing::Values(
        TextCase{"repeated type keeps the last", R"({"type":"a","type":"message_stop"})", Outcome::facts},
        TextCase{"repeated usage keeps the last", R"({"usage":{"prompt_tokens":1},"usage":null})", Outcome::facts},
        TextCase{"repeated choices keep the last",
                 R"({"choices":[{"finish_reason":"stop"}],"choices":[{"delta":{"content":"x"}}]})", Outcome::facts},
        TextCase{"repeated details keep the last",
                 R"({"usage":{"prompt_tokens_details":{"cached_tokens":5},"prompt_tokens_details":null}})",
                 Outcome::facts},
        TextCase{
            "choices of every shape",
            R"({"choices":[{"finish_reason":"stop","index":1},{"finish_reason":"","index":2},3,{"index":"x","finish_reason":"length"},{"index":-1,"finish_reason":"x"}]})",
            Outcome::facts},
        TextCase{"tool calls empty", R"({"choices":[{"delta":{"tool_calls":[],"content":""}}]})", Outcome::facts},
        TextCase{"tool calls present", R"({"choices":[{"delta":{"tool_calls":[[]],"content":"a"}}]})", Outcome::facts},
        TextCase{"delta as text", R"({"type":"response.output_text.delta","delta":"x"})", Outcome::facts},
        TextCase{"delta texts", R"({"delta":{"text":"","partial_json":"y"}})", Outcome::facts},
        TextCase{"delta text of another type", R"({"delta":{"text":1,"partial_json":"y"}})", Outcome::facts},
        TextCase{"response status and usage", R"({"response":{"status":"failed","usage":{"input_tokens":3}}})",
                 Outcome::facts},
        TextCase{"response of another type", R"({"response":5,"message":{"usage":[]}})", Outcome::facts},
        TextCase{"error null and not", R"({"error":null,"x":{"error":1}})", Outcome::facts},
        TextCase{"error false", R"({"error":false})", Outcome::facts},
        TextCase{"escaped key", R"({"ty\u0070e":"message_stop"})", Outcome::facts},
        TextCase{"escaped type value", R"({"type":"message\u005fstop"})", Outcome::facts},
        TextCase{"escaped key where nothing is compared", R"({"x":{"\u0074ype":1}})", Outcome::facts},
        TextCase{"escaped content", R"({"choices":[{"delta":{"content":"\n\u00e9\ud83d\ude00"}}]})", Outcome::facts},
        TextCase{"lone high surrogate", R"({"a":"\ud83d"})", Outcome::invalid},
        TextCase{"lone low surrogate", R"({"a":"\ude00"})", Outcome::invalid},
        TextCase{"high surrogate then text", R"({"a":"\ud83dxx"})", Outcome::invalid},
        TextCase{"high surrogate then another high", R"({"a":"\ud83d\ud83d"})", Outcome::invalid},
        TextCase{"unknown escape", R"({"a":"\x"})", Outcome::invalid},
        TextCase{"short unicode escape", R"({"a":"\u12"})", Outcome::invalid},
        TextCase{"two-byte utf-8", "{\"a\":\"\xC3\xA9\"}", Outcome::facts},
        TextCase{"four-byte utf-8", "{\"a\":\"\xF0\x9F\x98\x80\"}", Outcome::facts},
        TextCase{"overlong", "{\"a\":\"\xC0\x80\"}", Outcome::invalid},
        TextCase{"encoded surrogate", "{\"a\":\"\xED\xA0\x80\"}", Outcome::invalid},
        TextCase{"past the last code point", "{\"a\":\"\xF4\x90\x80\x80\"}", Outcome::invalid},
        TextCase{"truncated character", "{\"a\":\"\xE2\x82\"}", Outcome::invalid},
        TextCase{"raw control byte", "{\"a\":\"\x01\"}", Outcome::invalid},
        TextCase{"delete byte", "{\"a\":\"\x7F\"}", Outcome::facts},
        TextCase{"utf-8 outside a string", "{\"a\":\xC3\xA9}", Outcome::invalid},
        TextCase{
            "counts of every kind",
            R"({"usage":{"prompt_tokens":-0,"completion_tokens":0,"input_tokens":1.0,"output_tokens":1E2,"cache_read_input_tokens":18446744073709551615,"cache_creation_input_tokens":18446744073709551616}})",
            Outcome::facts},
        TextCase{"negative counts",
                 R"({"usage":{"prompt_tokens":-9223372036854775808,"completion_tokens":-9223372036854775809}})",
                 Outcome::facts},
        TextCase{"leading zero", R"({"a":01})", Outcome::invalid},
        TextCase{"bare minus", R"({"a":-})", Outcome::invalid},
        TextCase{"dot without digits", R"({"a":1.})", Outcome::invalid},
        TextCase{"no integer part", R"({"a":.5})", Outcome::invalid},
        TextCase{"plus sign", R"({"a":+1})", Outcome::invalid},
        TextCase{"exponent without digits", R"({"a":1e+})", Outcome::invalid},
        TextCase{"float overflow", R"({"a":1e400})", Outcome::invalid},
        TextCase{"float underflow", R"({"a":1e-400})", Outcome::facts},
        TextCase{"huge integer", "{\"a\":1" + std::string(400, '0') + "}", Outcome::invalid},
        TextCase{"misspelt literal", R"({"a":tru})", Outcome::invalid},
        TextCase{"literal run on", R"({"a":nulls})", Outcome::invalid},
        TextCase{"upper-case literal", R"({"a":NULL})", Outcome::invalid},
        TextCase{"byte-order mark", "\xEF\xBB\xBF{\"type\":\"error\"}", Outcome::facts},
        TextCase{"broken byte-order mark", "\xEF\xBB{}", Outcome::invalid},
        TextCase{"byte-order mark after space", " \xEF\xBB\xBF{}", Outcome::invalid},
        TextCase{"deepest nesting", "{\"a\":" + nested(127) + "}", Outcome::facts},
        TextCase{"too deep", "{\"a\":" + nested(128) + "}", Outcome::invalid},
        TextCase{"too deep inside usage", "{\"usage\":{\"x\":" + nested(127) + "}}", Outcome::invalid},
        TextCase{"top-level array", "[1,{\"type\":\"error\"}]", Outcome::facts},
        TextCase{"top-level text", "\"x\"", Outcome::facts}, TextCase{"top-level number", "5", Outcome::facts},
        TextCase{"top-level null", "null", Outcome::facts},
        TextCase{"whitespace around", "\t{ \"type\" : \"error\" }\r\n ", Outcome::facts},
        TextCase{"form feed is no whitespace", "\f{}", Outcome::invalid},
        TextCase{"trailing text", "{} x", Outcome::invalid},
        TextCase{"trailing comma", R"({"a":1,})", Outcome::invalid},
        TextCase{"missing colon", R"({"a" 1})", Outcome::invalid},
        TextCase{"unterminated", R"({"a":"b)", Outcome::invalid}, TextCase{"empty", "", Outcome::invalid},
        TextCase{"empty key", R"({"":1,"type":""})", Outcome::facts},
        TextCase{"a whole Messages reply",
                 R"({"type":"message","role":"assistant","content":[{"type":"text","text":"hi"}],)"
                 R"("stop_reason":"end_turn","usage":{"input_tokens":9,"output_tokens":3,)"
                 R"("cache_read_input_tokens":2,"cache_creation_input_tokens":1}})",
                 Outcome::facts},
        TextCase{"a pretty Chat reply",
                 "{\n  \"usage\": {\n    \"total_tokens\": 12,\n    \"prompt_tokens\": 9,\n"
                 "    \"completion_tokens\": 3\n  },\n  \"choices\": [ ],\n  \"id\": \"c1\"\n}",
                 Outcome::facts},
        TextCase{"a failed response beside its usage",
                 R"({"status":"failed","response":{"usage":{"output_tokens":1},)"
                 R"("status":"fai\u006ced"},"error":{"code":"x"}})",
                 Outcome::facts},
        TextCase{"usage that is no object", R"({"usage":[1],"message":{"usage":"x"}})", Outcome::facts}),
    test_support::label_name);

// ---- One grammar: the record reader and the scanner share the lexer ----------
// Each text goes through TextSource (its exact error and position) and through
// the scanner (checked against the parser as above): both accept it or both
// refuse it. Without a byte-order mark the reader's grammar is the parser's.

std::string reader_verdict(const std::string& text) {
  json::TextSource src(text);
  nlohmann::json value;
  // read_json takes one value and leaves what follows it, so finish has to look at the rest;
  // without it "{} x" would pass. It runs only after a good read, which keeps the first error as
  // the one reported.
  Status read = json::read_json(src, value);
  if (read.ok()) read = src.finish();
  return read.ok() ? "" : read.error().message;
}

// One row serves both readers: the exact message for the record reader, and through its being
// empty or not, the verdict for the scanner.
struct GrammarCase {
  const char* label;
  std::string text;
  std::string reader_error;  // empty: accepted
};

class OneGrammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(OneGrammar, ReaderAndScannerGiveOneVerdict) {
  const GrammarCase& c = GetParam();
  // The scanner reports no position, so only the record reader is held to the message and column.
  // For the scanner an empty reader_error stands for Outcome::facts and a filled one for
  // Outcome::invalid.
  EXPECT_EQ(reader_verdict(c.text), c.reader_error) << c.label;
  EXPECT_EQ(check_against_parser(c.text), c.reader_error.empty() ? Outcome::facts : Outcome::invalid) << c.label;
}

// nested_objects(2) is {"a":{"a":1}}. Each level opens with five bytes, which gives the column in
// the too-deep case: 128 levels take 128 * 5 = 640 bytes, and the error is reported at 640, before
// the 129th brace is counted. The array case works the same way with one byte a level and stops at
// 128.
std::string nested_objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  return s + "1" + std::string(depth, '}');
}

// These are the messages up to their column number, which each case adds as text. The wording is
// compared exactly, so a change to a message in the reader has to be repeated here.
const std::string kHex = "unexpected end of hex escape at line 1 column ";
const std::string kLone = "lone leading surrogate in hex escape at line 1 column ";
const std::string kEscape = "invalid escape at line 1 column ";
const std::string kStringEof = "EOF while parsing a string at line 1 column ";
const std::string kUtf8 = "invalid unicode code point at line 1 column ";
const std::string kRange = "number out of range at line 1 column ";
const std::string kNumber = "invalid number at line 1 column ";
const std::string kValueEof = "EOF while parsing a value at line 1 column ";
const std::string kTrailing = "trailing characters at line 1 column ";

INSTANTIATE_TEST_SUITE_P(
    Cases, OneGrammar,
    ::testing::Values(
        GrammarCase{"simple escapes", R"(["\"\\\/\b\f\n\r\t"])", ""},
        GrammarCase{"unicode escapes", R"(["\u00e9\uD83D\uDE00\udbff\udfff\u0000"])", ""},
        GrammarCase{"escaped key", R"({"ty\u0070e":"message_stop"})", ""},
        GrammarCase{"high surrogate alone", R"(["\uD800"])", kHex + "8"},
        GrammarCase{"high surrogate then a letter", R"(["\uD800\u0041"])", kLone + "14"},
        GrammarCase{"low surrogate first", R"(["\uDC00"])", kLone + "8"},
        GrammarCase{"high surrogate then a cut escape", R"(["\uD800\)", kHex + "8"},
        GrammarCase{"high surrogate at the end", R"(["\uD800)", kStringEof + "8"},
        GrammarCase{"short hex escape", R"(["\u12"])", kEscape + "7"},
        GrammarCase{"hex escape at the end", R"(["\u12)", kStringEof + "6"},
        GrammarCase{"bad hex digit", R"(["\uZ"])", kEscape + "5"},
        GrammarCase{"unknown escape", R"(["\x"])", kEscape + "4"},
        GrammarCase{"backslash at the end", R"(["\)", kStringEof + "3"},
        GrammarCase{"overlong two bytes", "[\"\xC0\x80\"]", kUtf8 + "3"},
        GrammarCase{"overlong three bytes", "[\"\xE0\x80\x80\"]", kUtf8 + "3"},
        GrammarCase{"overlong four bytes", "[\"\xF0\x80\x80\x80\"]", kUtf8 + "3"},
        GrammarCase{"encoded surrogate", "[\"\xED\xA0\x80\"]", kUtf8 + "3"},
        GrammarCase{"past U+10FFFF", "[\"\xF4\x90\x80\x80\"]", kUtf8 + "3"},
        GrammarCase{"truncated character", "[\"\xE2\x82\"]", kUtf8 + "3"},
        GrammarCase{"lone continuation byte", "[\"\x80\"]", kUtf8 + "3"},
        GrammarCase{"lead byte past F4", "[\"\xF5\x80\x80\x80\"]", kUtf8 + "3"},
        GrammarCase{"byte FF", "[\"\xFF\"]", kUtf8 + "3"},
        GrammarCase{"lead byte at the end", "[\"\xC3\"", kUtf8 + "3"},
        GrammarCase{"edges of the ranges", "[\"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\xE0\xA0\x80\xED\x9F\xBF\"]", ""},
        GrammarCase{"raw control byte", "[\"\x1F\"]",
                    "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        GrammarCase{"raw delete byte", "[\"\x7F\"]", ""}, GrammarCase{"deepest arrays", nested(128), ""},
        GrammarCase{"arrays too deep", nested(129), "recursion limit exceeded at line 1 column 128"},
        GrammarCase{"deepest objects", nested_objects(128), ""},
        GrammarCase{"objects too deep", nested_objects(129), "recursion limit exceeded at line 1 column 640"},
        GrammarCase{"integer edges",
                    "[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]", ""},
        GrammarCase{"float edges", "[1e308,1e-400,-0,1.7976931348623157e308]", ""},
        GrammarCase{"float overflow", "[1e309]", kRange + "6"},
        GrammarCase{"integer too big for a float", "[1" + std::string(400, '0') + "]", kRange + "402"},
        GrammarCase{"float rounding to infinity", "[1.7976931348623159e308]", kRange + "23"},
        GrammarCase{"leading zero", "[01]", kNumber + "3"}, GrammarCase{"dot without digits", "[1.]", kNumber + "4"},
        GrammarCase{"dot at the end", "[1.", kValueEof + "3"},
        GrammarCase{"no integer part", "[.5]", "expected value at line 1 column 2"},
        GrammarCase{"bare minus", "[-]", kNumber + "3"}, GrammarCase{"exponent without digits", "[1e+]", kNumber + "5"},
        GrammarCase{"exponent at the end", "[1e", kValueEof + "3"},
        GrammarCase{"minus then letter", "[-a]", kNumber + "3"},
        GrammarCase{"text after the value", "{} x", kTrailing + "4"}, GrammarCase{"two values", "1 2", kTrailing + "3"},
        GrammarCase{"extra bracket", "[1]]", kTrailing + "4"},
        GrammarCase{"two strings", "\"a\"\"b\"", kTrailing + "4"},
        GrammarCase{"form feed after the value", "{}\f", kTrailing + "3"},
        GrammarCase{"whitespace after the value", "{}\r\n\t ", ""},
        GrammarCase{"literal cut short", "[tru", kValueEof + "4"},
        GrammarCase{"misspelt literal", "[trux]", "expected ident at line 1 column 5"},
        GrammarCase{"literal missing a letter", "[nul]", "expected ident at line 1 column 5"},
        GrammarCase{"upper-case literal", "[NULL]", "expected value at line 1 column 2"},
        GrammarCase{"literal run on", "[falsey]", "expected `,` or `]` at line 1 column 7"},
        GrammarCase{"empty", "", kValueEof + "0"}, GrammarCase{"only whitespace", "   ", kValueEof + "3"},
        GrammarCase{"trailing comma in an object", R"({"a":1,})", "trailing comma at line 1 column 8"},
        GrammarCase{"trailing comma in an array", "[1,]", "trailing comma at line 1 column 4"},
        GrammarCase{"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
        GrammarCase{"number as key", "{1:1}", "key must be a string at line 1 column 2"}),
    test_support::label_name);

// The string scan takes eight bytes at a time: a byte that ends or breaks a
// string is found at every offset, before and after a word boundary and in the
// bytes left over at the end of the text.
TEST(OneGrammarStrings, FindsEveryStopByteWherever) {
  // Stop bytes that break the array come with an error; the ones that merely interrupt the run of
  // plain letters, an escape or a multi-byte character, come with none and must be read through.
  struct Stop {
    const char* label;
    std::string bytes;
    std::string error;  // with its column counted from the stop byte; empty: accepted
  };
  const std::vector<Stop> stops = {
      {"quote", "\"", "expected `,` or `]`"},
      {"control byte", "\x01", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"invalid byte", "\xFF", "invalid unicode code point"},
      {"escape", "\\n", ""},
      {"two-byte character", "\xC3\xA9", ""},
      {"four-byte character", "\xF0\x9F\x98\x80", ""},
  };
  for (const Stop& stop : stops) {
    // Up to 19 letters before the stop byte move it through each position of an eight-byte word at
    // least twice. Up to 11 after it leave both less than a word and more than a word to the end,
    // so the word loop and the loop over leftovers each get to meet it.
    for (std::size_t before = 0; before < 20; ++before) {
      for (std::size_t after = 0; after < 12; ++after) {
        const std::string text = "[\"" + std::string(before, 'a') + stop.bytes + std::string(after, 'b') + "\"]";
        // The reader stops one byte past the stop byte; past a quote, which
        // ends the string early, one byte past the next one.
        const std::size_t column = 2 + before + (stop.bytes == "\"" ? 2 : 1);
        // With three letters before it, a control byte sits in column 6, after the bracket, the
        // opening quote and the letters. A quote there closes the string legally, so the fault is
        // the byte behind it, in column 7: the first b, or the original closing quote when no
        // letters follow.
        const std::string expected =
            stop.error.empty() ? "" : stop.error + " at line 1 column " + std::to_string(column);
        // All of these combinations fail at the same two lines, so the trace names the offsets
        // that a failure belongs to.
        SCOPED_TRACE(std::string(stop.label) + " after " + std::to_string(before) + " bytes, " + std::to_string(after) +
                     " bytes before the end");
        EXPECT_EQ(reader_verdict(text), expected);
        EXPECT_EQ(check_against_parser(text), expected.empty() ? Outcome::facts : Outcome::invalid);
      }
    }
  }
}

// Every event of the recorded upstream streams.
std::vector<std::string> recorded_events() {
  return velmora::test_support::recorded_json_documents();
}

TEST(EventReaderFixtures, ReadsEveryRecordedEventAsTheParserDoes) {
  const std::vector<std::string> events = recorded_events();
  // Without a floor on the number of events, an empty or missing set of recordings would let the
  // loop below pass without checking anything.
  ASSERT_GT(events.size(), 100u);
  for (const std::string& e : events) EXPECT_EQ(check_against_parser(e), Outcome::facts) << e;
}

TEST(EventReaderFixtures, DamagedEventsGetTheParsersVerdict) {
  const std::vector<std::string> events = recorded_events();
  // The seed is fixed and the standard defines the sequence of mt19937, so the choice of events
  // does not vary from run to run by chance. The same generator is handed on to the damage
  // function.
  std::mt19937 rng(20261216);
  // Mostly bytes that mean something to the grammar: brackets, quotes, the escape sign, digits,
  // the letters of the literals and the exponent. Control and non-ASCII bytes are added for the
  // checks inside strings. Damage from such bytes tends to land near the border between valid and
  // invalid, where two parsers are most likely to differ.
  const std::string alphabet = "{}[]\",:\\ 0123456789-+.eEtrufalsn\x01\x7F\x80\xBF\xC3\xED\xEF\xF4\xFF";
  std::size_t facts = 0, invalid = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = velmora::test_support::damage_json_text(events[rng() % events.size()], rng, alphabet);
    const Outcome o = check_against_parser(text);
    // The record reader, on the same lexer, gives the same verdict.
    EXPECT_EQ(reader_verdict(text).empty(), o == Outcome::facts) << reader_verdict(text) << ": " << text.substr(0, 200);
    // The comparison adds 0 or 1. An outcome that is neither facts nor invalid would raise neither
    // counter.
    facts += o == Outcome::facts;
    invalid += o == Outcome::invalid;
    // HasFailure also sees the failures recorded inside check_against_parser. Stopping at the
    // first bad text keeps one disagreement from being printed thousands of times, though the
    // floors below may then fail as well.
    if (::testing::Test::HasFailure()) break;
  }
  // Both floors guard the test itself: if nearly all damaged texts fell on one side, agreement on
  // the other side would hardly have been tried.
  EXPECT_GT(facts, 1000u) << "the damage should often leave valid JSON";
  EXPECT_GT(invalid, 1000u);
}

}  // namespace
}  // namespace velmora::gateway::detail
