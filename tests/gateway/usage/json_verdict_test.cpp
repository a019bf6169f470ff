// Every reader of JSON text in the tree against one table: the document
// reader and its check, the compact writer, the scanner, the record reader,
// the usage tracker's event reader, the translator's event reading and the
// stored request-log check all accept a text or all refuse it. The table is
// about NUL bytes, which the library parser behind the document reader takes
// for the end of its input: JSON has none outside a string, and inside one a
// control character must be escaped.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/access.h"
#include "common/json/compact.h"
#include "common/json/reader.h"
#include "common/json/scan.h"
#include "config/records/request_log.h"
#include "config/records/stored_request_log.h"
#include "gateway/usage/usage_event_facts.h"
#include "support/body_support.h"
#include "support/json_damage_support.h"
#include "support/recorded_json_support.h"
#include "translation/stream/upstream_events.h"

namespace velmora::gateway::detail {
namespace {

using namespace std::string_literals;

struct Verdicts {
  std::vector<std::pair<const char*, bool>> accepted;  // by reader
  bool compact = false;                                // declined also where it cannot promise the tree's text
  bool stored_log_canonical = false;
};

Verdicts read_with_every_reader(const std::string& text) {
  Verdicts v;
  v.accepted.emplace_back("parse_json_document", translation::parse_json_document(text).ok());
  v.accepted.emplace_back("is_json_document", translation::is_json_document(text));
  v.compact = translation::compact_json_document(text).has_value();
  {
    translation::JsonScanner scanner(text);
    v.accepted.emplace_back("JsonScanner", scanner.begin() && scanner.skip_value(0) && scanner.finish());
  }
  {
    json::TextSource source(text);
    nlohmann::json value;
    Status read = json::read_json(source, value);
    if (read.ok()) read = source.finish();
    v.accepted.emplace_back("TextSource", read.ok());
  }
  {
    EventFacts facts;
    std::string decoded_type;
    v.accepted.emplace_back("scan_event_facts", scan_event_facts(text, facts, decoded_type) == ScanOutcome::facts);
  }
  v.stored_log_canonical = config::inspect_stored_request_log(text).canonical;
  return v;
}

// The translator's reading may hand a text over to the parser; what it reads
// must be a document.
bool translator_reads(const std::string& text) {
  for (const translation::ApiFormat upstream :
       {translation::ApiFormat::chat_completions, translation::ApiFormat::messages}) {
    if (translation::scan_upstream_event(text, upstream)) return true;
  }
  return false;
}

// The compact writer, the stored-log check and the translator may leave a
// document to the tree; what they take must be one.
void expect_one_verdict(const std::string& text, bool accepted, const std::string& label) {
  const Verdicts v = read_with_every_reader(text);
  for (const auto& [reader, verdict] : v.accepted) {
    EXPECT_EQ(verdict, accepted) << reader << (accepted ? " refused " : " accepted ") << label;
  }
  if (!accepted) {
    EXPECT_FALSE(v.compact) << "the compact writer took " << label;
    EXPECT_FALSE(v.stored_log_canonical) << "the stored-log check took " << label;
    EXPECT_FALSE(translator_reads(text)) << "the translator read " << label;
  }
}

std::string written_log() {
  config::RequestLog log;
  log.id = "5d0c2f6e-8b1a-4c3e-9f70-123456789abc";
  log.created_at = "2026-12-16T05:30:00.123456+00:00";
  log.agent = "Claude Code";
  log.endpoint = "messages";
  log.status = "success";
  log.reason = "a NUL \0 escaped"s;
  return config::serialize_request_log(log);
}

const std::string kChatBody = R"({"model":"mock/mock-model","messages":[{"role":"user","content":"hi"}]})";

struct VerdictCase {
  const char* label;
  std::string text;
  bool accepted;
};

class OneVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(OneVerdict, EveryReaderAcceptsOrEveryReaderRefuses) {
  const VerdictCase& c = GetParam();
  expect_one_verdict(c.text, c.accepted, c.label);
}

INSTANTIATE_TEST_SUITE_P(
    NulBytes, OneVerdict,
    ::testing::Values(
        VerdictCase{"chat body", kChatBody, true},
        VerdictCase{"chat body then NUL and garbage", kChatBody + "\0{garbage"s, false},
        VerdictCase{"second document after a NUL", "{\"model\":\"a\"}\0{\"model\":\"b\"}"s, false},
        VerdictCase{"NUL at the end", "{}\0"s, false},
        VerdictCase{"NUL after trailing whitespace", "{} \r\n\0"s, false},
        VerdictCase{"whitespace after a NUL", "[1]\0 "s, false}, VerdictCase{"NUL before the value", "\0{}"s, false},
        VerdictCase{"NUL after a byte-order mark", "\xEF\xBB\xBF\0{}"s, false},
        VerdictCase{"byte-order mark, value, NUL", "\xEF\xBB\xBF{}\0"s, false}, VerdictCase{"NUL alone", "\0"s, false},
        VerdictCase{"NUL where a value is due", "{\"a\":\0}"s, false},
        VerdictCase{"NUL before a colon", "{\"a\"\0:1}"s, false},
        VerdictCase{"NUL before a key", "{\0\"a\":1}"s, false}, VerdictCase{"NUL between elements", "[1,\0 2]"s, false},
        VerdictCase{"NUL after a number", "1\0"s, false}, VerdictCase{"NUL inside a literal", "tr\0ue"s, false},
        VerdictCase{"NUL after a literal", "[true]\0"s, false},
        VerdictCase{"raw NUL inside a string", "{\"a\":\"b\0c\"}"s, false},
        VerdictCase{"raw NUL inside a key", "{\"a\0\":1}"s, false},
        VerdictCase{"raw NUL as a whole string", "\"\0\""s, false},
        VerdictCase{"raw NUL after an escape", "[\"\\n\0\"]"s, false},
        VerdictCase{"raw NUL in a long string", "[\"" + std::string(40, 'a') + "\0"s + std::string(40, 'b') + "\"]",
                    false},
        VerdictCase{"escaped NUL", R"({"a":"\u0000","\u0000":0})", true},
        VerdictCase{"deep nesting past a NUL", "{}\0"s + std::string(200, '['), false},
        VerdictCase{"written request log", written_log(), true},
        VerdictCase{"written request log then NUL", written_log() + "\0"s, false}),
    test_support::label_name);

TEST(OneVerdictMessages, ANulAfterTheValueIsPlacedAsTheParserPlacesOtherBytes) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string prefix = "[json.exception.parse_error.101] parse error at ";
  const std::string suffix =
      ": syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input";
  const std::vector<Case> cases = {
      {"{\"model\":\"a\"}\0{\"model\":\"b\"}"s, prefix + "line 1, column 14" + suffix},
      {"{\n \"a\": 1\n}  \0"s, prefix + "line 3, column 4" + suffix},
      // Other bytes after the value, in the library's own words.
      {"{\"model\":\"a\"}\x01", prefix + "line 1, column 14: syntax error while parsing value - invalid literal; "
                                         "last read: '\"a\"}<U+0001>'; expected end of input"},
      // The library sees a NUL inside a value for what it is.
      {"{\"a\":\"b\0\"}"s, prefix + "line 1, column 8: syntax error while parsing value - invalid string: control "
                                    "character U+0000 (NUL) must be escaped to \\u0000; last read: '\"b<U+0000>'"},
  };
  for (const Case& c : cases) {
    const Result<nlohmann::json> parsed = translation::parse_json_document(c.text);
    ASSERT_FALSE(parsed.ok()) << c.error;
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

// Recorded documents and the table's texts, damaged with NUL bytes among the
// others: every reader still gives the verdict of the rest.
TEST(OneVerdictDamage, DamagedTextsGetOneVerdict) {
  std::vector<std::string> texts = velmora::test_support::recorded_json_documents();
  ASSERT_GT(texts.size(), 100u);
  texts.push_back(kChatBody);
  texts.push_back(written_log());
  const std::string alphabet = "\0\0\0{}[]\",:\\ 0tn\x01\xC3\xEF"s;
  std::mt19937 rng(20261218);
  std::size_t accepted = 0, refused = 0, with_nul = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = velmora::test_support::damage_json_text(texts[rng() % texts.size()], rng, alphabet);
    const bool verdict = translation::parse_json_document(text).ok();
    expect_one_verdict(text, verdict, text.substr(0, 200));
    accepted += verdict;
    refused += !verdict;
    with_nul += text.find('\0') != std::string::npos;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(accepted, 1000u) << "the damage should often leave valid JSON";
  EXPECT_GT(refused, 1000u);
  EXPECT_GT(with_nul, 1000u);
}

}  // namespace
}  // namespace velmora::gateway::detail
