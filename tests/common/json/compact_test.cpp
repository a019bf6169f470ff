// The compact text written from a document's tokens against the text the
// compact writer gives for the parsed value: byte for byte wherever it writes
// one, and the tree's path left only where a repeated key or an escaped key
// needs it (or where the parser refuses the text).

#include "common/json/compact.h"

#include <random>

#include <gtest/gtest.h>

#include "common/json/access.h"
#include "common/json/writer.h"
#include "support/json_damage_support.h"
#include "support/random_json_support.h"
#include "support/recorded_json_support.h"

namespace velmora::translation {
namespace {

// The numeric values index the counts array in the random test, which has one slot per path. A
// fourth path would need a fourth slot there and its own branch in path_name.
enum class Path { tokens, tree, refused };

// Gives words for EXPECT_STREQ, so a mismatch prints "tokens" against "tree" and not two enum
// numbers.
const char* path_name(Path p) {
  return p == Path::tokens ? "tokens" : p == Path::tree ? "tree" : "refused";
}

// The path `text` takes, after checking that the token path's text (and its
// members) is the tree's.
Path check_against_tree(std::string_view text) {
  // Failure messages carry at most the first 200 bytes, since a recorded or nested text can be far
  // longer.
  const std::string shown(text.substr(0, 200));
  const Result<Json> parsed = parse_json_document(text);
  // Runs even when the parser has refused the text, because the check below has to see that
  // nothing was written for it.
  const std::optional<CompactDocument> compact = compact_json_document(text);
  if (!parsed.ok()) {
    EXPECT_FALSE(compact.has_value()) << "wrote a text the parser refuses: " << shown;
    return Path::refused;
  }
  // No text from compact_json_document for a value that parses counts as the tree path, and
  // nothing more is compared. Whether that path was due is for the caller to judge, so a caller
  // that ignores the result accepts it.
  if (!compact) return Path::tree;
  std::string expected;
  json::append_compact_json(expected, *parsed);
  EXPECT_EQ(compact->text, expected) << shown;
  // Every member of an object document is found at its own value's text.
  if (parsed->is_object()) {
    // Repeated keys collapse in the parsed object: {"a":1,"a":2} has size 1. A member list that
    // kept both entries would differ here even if the lookups below all succeeded.
    EXPECT_EQ(compact->members.size(), parsed->size()) << shown;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      if (it.key().find_first_of("\"\\") != std::string::npos) continue;  // such keys never reach here
      // A key that is not found gives an empty optional, which compares unequal and fails without
      // being dereferenced. The expected view borrows the text made by compact_json, so it is
      // built inside the comparison and not kept past it.
      const std::optional<std::string_view> member = compact->member(it.key());
      EXPECT_EQ(member, std::optional<std::string_view>(json::compact_json(*it))) << it.key() << ": " << shown;
    }
  } else {
    EXPECT_TRUE(compact->members.empty()) << shown;
  }
  return Path::tokens;
}

// The text is a std::string and not a C string because some cases hold NUL bytes, which a bare
// literal would cut short. Those cases pass their length: "[1\0]" is 4 bytes.
struct TextCase {
  const char* label;
  std::string text;
  Path expected;
};

// GoogleTest finds this by argument type and prints the label for a parameter. The texts
// themselves can hold control bytes and broken UTF-8.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.label;
}

class CompactDocumentText : public ::testing::TestWithParam<TextCase> {};

TEST_P(CompactDocumentText, IsTheTreesCompactText) {
  const TextCase& c = GetParam();
  // Runs the byte comparison first, then checks the route. A text that is written correctly but
  // falls back to the tree without need still fails.
  EXPECT_STREQ(path_name(check_against_tree(c.text)), path_name(c.expected)) << c.label;
}

// With depth 2, open {"k":, inner [] and close }, the result is {"k":{"k":[]}}. An inner [] is a
// nesting level of its own, so kMaxJsonNesting - 1 objects around it sit exactly at the limit and
// kMaxJsonNesting objects go one past it.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Edges, CompactDocumentText,
    ::testing::Values(
        // Numbers.
        TextCase{"integers at the edges of their kinds",
                 R"([0,1,-1,9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809,)"
                 R"(18446744073709551615,18446744073709551616,-18446744073709551616,123456789012345678901234])",
                 Path::tokens},
        TextCase{"minus zero: the integer loses its sign, the float keeps it", "[-0,0,-0.0,0.0,-0e0,0E-0]",
                 Path::tokens},
        TextCase{"float forms", "[1.0,1e2,1E2,1e+2,1e-2,0.1,1.5e-7,1e16,1e21,123456789012345678.0,2.5E+3,100000.0]",
                 Path::tokens},
        TextCase{"floats at the ends of the range",
                 "[1e-400,-1e-400,4.9e-324,2.2250738585072014e-308,1.7976931348623157e308,0.30000000000000004]",
                 Path::tokens},
        TextCase{"a float past the range", "[1e400]", Path::refused},
        TextCase{"a negative float past the range", "{\"a\":-1.8e308}", Path::refused},
        TextCase{"leading zero", "[01]", Path::refused}, TextCase{"a fraction without digits", "[1.]", Path::refused},
        // Strings.
        TextCase{
            "escapes decoded and written again",
            R"(["a\"b","\\","\/","\b\f\n\r\t","\u0000","\u001F\u007f","\u00e9\u20ac","\ud83d\ude00","\uDBFF\uDFFF"])",
            Path::tokens},
        TextCase{"raw multi-byte characters and DEL", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"]", Path::tokens},
        TextCase{"escaped letters in a key", R"({"k\u0065y":1,"a\/b":2})", Path::tokens},
        TextCase{"a key written escaped", R"({"a\nb":1})", Path::tree},
        TextCase{"a key with a quote", R"({"b":1,"a\"":2})", Path::tree},
        TextCase{"lone low surrogate", R"(["\udc00"])", Path::refused},
        TextCase{"high surrogate alone", R"(["\ud800x"])", Path::refused},
        TextCase{"invalid UTF-8", "[\"\xC3\x28\"]", Path::refused},
        TextCase{"an encoded surrogate", "[\"\xED\xA0\x80\"]", Path::refused},
        TextCase{"overlong encoding", "[\"\xC0\xAF\"]", Path::refused},
        TextCase{"raw control byte", "[\"a\x01\"]", Path::refused},
        TextCase{"unknown escape", R"(["\x"])", Path::refused},
        // Objects.
        TextCase{"keys out of order, nested too", R"({"b":{"z":1,"y":[{"d":1,"c":2}]},"a":2,"ab":3,"a!":4,"":5})",
                 Path::tokens},
        TextCase{"keys ordered by their bytes", "{\"\xC3\xA9\":1,\"z\":2,\"Z\":3,\"~\":4,\"\x7F\":5}", Path::tokens},
        TextCase{"a repeated key", R"({"b":1,"a":[2],"b":{"c":3}})", Path::tree},
        TextCase{"a repeated key spelt differently", R"({"key":1,"k\u0065y":2})", Path::tree},
        TextCase{"a repeated key deep inside", R"([{"x":{"a":1,"a":1}}])", Path::tree},
        TextCase{"empty containers", R"({"a":{},"b":[],"c":[{},[]],"d":""})", Path::tokens},
        TextCase{"trailing comma", R"({"a":1,})", Path::refused}, TextCase{"unquoted key", "{a:1}", Path::refused},
        // Nesting.
        TextCase{"nesting at the limit", nested(kMaxJsonNesting, "[", "", "]"), Path::tokens},
        TextCase{"objects nested at the limit", nested(kMaxJsonNesting - 1, "{\"k\":", "[]", "}"), Path::tokens},
        TextCase{"nesting past the limit", nested(kMaxJsonNesting + 1, "[", "", "]"), Path::refused},
        TextCase{"objects nested past the limit", nested(kMaxJsonNesting, "{\"k\":", "[]", "}"), Path::refused},
        // The document around the value.
        TextCase{"white space everywhere", " \t\r\n{ \"b\" :\n[ 1 ,\t2 ] ,\r\"a\" : { } } \n", Path::tokens},
        TextCase{"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", Path::tokens},
        TextCase{"half a byte-order mark", "\xEF\xBB{}", Path::refused},
        TextCase{"a scalar document", " \"text\" ", Path::tokens},
        TextCase{"a number document", "-12.5e3", Path::tokens}, TextCase{"a literal document", "null", Path::tokens},
        TextCase{"misspelt literal", "[nul]", Path::refused},
        TextCase{"NUL after the value", std::string("{\"a\":1} \0x", 10), Path::refused},
        TextCase{"NUL inside a value", std::string("[1\0]", 4), Path::refused},
        TextCase{"empty text", "", Path::refused}, TextCase{"second document", "{} {}", Path::refused}));

// Upstream replies as providers send them: compact, pretty with indentation
// of every width, with escapes in texts and keys, and with huge numbers.
const std::vector<std::string>& reply_texts() {
  // Texts added here must have no repeated key and no key that needs escaping when written, since
  // the first test below demands the token path for each of them. Built once and shared by
  // reference.
  static const std::vector<std::string> texts = {
      R"({"id":"c1","object":"chat.completion","created":1,"model":"up","choices":[{"index":0,"message":{"role":)"
      R"("assistant","content":"Hello there!"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,)"
      R"("completion_tokens":3,"total_tokens":12}})",
      "{\n  \"id\": \"c2\",\n  \"choices\": [\n    {\n      \"index\": 0,\n        \"message\": {\n"
      "                \"role\": \"assistant\",\n         \"content\": \"line\\none \\\"quoted\\\" \\/path\\\\\"\n"
      "\t\t}\r\n    }\n  ],\n  \"usage\": {\"prompt_tokens\": 1 , \"completion_tokens\" :2}        \n}        ",
      R"({"type":"message","content":[{"type":"text","text":"\u0000\u0001\u001f\u007f\u0080\u00e9\u20ac\ud83d\ude00\b\f\n\r\t"}],)"
      R"("k\u0065y":"\u0022\u005c\u002f","usage":{"input_tokens":3}})",
      R"({"n":[123456789012345678901234,-123456789012345678901234,18446744073709551616,-0,-0.0,1e2,1E-7,)"
      R"(0.1,1.7976931348623157e308,5e-324,9007199254740993],"b":true,"a":null})",
      R"({"error":{"message":"Rate limit reached for gpt-4.1 in organization org-x on tokens per min: TPM",)"
      R"("type":"tokens","param":null,"code":"rate_limit_exceeded"}})",
  };
  return texts;
}

TEST(CompactDocumentReplies, ReplyTextsAreWrittenFromTheirTokens) {
  for (const std::string& t : reply_texts()) EXPECT_STREQ(path_name(check_against_tree(t)), "tokens") << t;
}

TEST(CompactDocumentReplies, EveryCutOfAReplyIsRefusedOrWrittenAsTheTreeIs) {
  for (const std::string& t : reply_texts()) {
    // Takes each proper prefix, from the empty text to one byte short. No path is demanded,
    // because some cuts are still whole documents: the second reply ends in blanks, and losing a
    // few of them changes nothing.
    for (std::size_t n = 0; n < t.size(); ++n) {
      // The view ends at the cut while the rest of the reply stays in memory behind it, so code
      // that ignored the view's length would read on and give a different result.
      check_against_tree(std::string_view(t).substr(0, n));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The damage test picks texts by index from a seeded generator, so adding or reordering recordings
// changes which text each round damages, even with the same seed.
std::vector<std::string> recorded_documents() {
  std::vector<std::string> texts = velmora::test_support::recorded_json_documents("upstream");
  for (std::string& t : velmora::test_support::recorded_json_documents("gemini")) texts.push_back(std::move(t));
  return texts;
}

TEST(CompactDocumentFixtures, EveryRecordedDocumentIsWrittenFromItsTokens) {
  const std::vector<std::string> texts = recorded_documents();
  // Without this, an empty or misplaced set of recordings would let the loop below pass with
  // nothing checked.
  ASSERT_GT(texts.size(), 100u);
  for (const std::string& t : texts) EXPECT_STREQ(path_name(check_against_tree(t)), "tokens") << t.substr(0, 200);
}

TEST(CompactDocumentFixtures, DamagedDocumentsAreRefusedOrWrittenAsTheTreeIs) {
  const std::vector<std::string> texts = recorded_documents();
  ASSERT_FALSE(texts.empty());
  // A fixed seed makes a failing round come up again on the next run.
  std::mt19937 rng(20261217);
  // Mostly bytes that matter to a JSON reader: punctuation, digits, the letters of true, false and
  // null, a control byte, and lead and continuation bytes that can form or break UTF-8.
  const std::string alphabet = "{}[]\",:\\ 0123456789-+.eEtrufalsn\x01\x7F\x80\xBF\xC3\xED\xEF\xF4\xFF";
  // The tree path is counted in neither, though it is a valid outcome: damage can make two keys
  // equal or put an escape into one.
  std::size_t written = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = velmora::test_support::damage_json_text(texts[rng() % texts.size()], rng, alphabet);
    const Path path = check_against_tree(text);
    if (path == Path::tokens) ++written;
    if (path == Path::refused) ++refused;
    // Leaves the loop but not the test, so the two count checks still run and may fail as well
    // after an early stop.
    if (::testing::Test::HasFailure()) break;
  }
  // Guards the mix of inputs: damage that always broke the text, or never did, would leave one
  // side of the comparison untested.
  EXPECT_GT(written, 1000u) << "the damage should often leave valid JSON";
  EXPECT_GT(refused, 1000u);
}

TEST(CompactDocumentRandom, RandomDocumentsTakeTheTreeOnlyWhereAKeyNeedsIt) {
  velmora::test_support::RandomJsonGenerator generator(461);
  std::size_t counts[3] = {0, 0, 0};
  for (int round = 0; round < 120000; ++round) {
    const velmora::test_support::RandomJson doc = generator.next();
    const Path path = check_against_tree(doc.text);
    ++counts[static_cast<int>(path)];
    // The generator's key flags predict the path only for a text that parses. A refused one is
    // counted and not judged further.
    if (path != Path::refused) {
      const bool needs_tree = doc.repeated_key || doc.escaped_key;
      EXPECT_STREQ(path_name(path), path_name(needs_tree ? Path::tree : Path::tokens)) << doc.text.substr(0, 300);
    }
    if (::testing::Test::HasFailure()) break;
  }
  // These floors add up to 104000 of the 120000 rounds, leaving room for the mix to shift while
  // making sure that each path was really taken.
  EXPECT_GT(counts[static_cast<int>(Path::tokens)], 100000u);
  EXPECT_GT(counts[static_cast<int>(Path::tree)], 2000u);
  EXPECT_GT(counts[static_cast<int>(Path::refused)], 2000u);
}

}  // namespace
}  // namespace velmora::translation
