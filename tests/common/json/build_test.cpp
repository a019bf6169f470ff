// The document reader against the library parser it stands in for: on every
// text both give the same verdict, and where they accept, the same value, down
// to each number's kind and a float's bits.

#include "common/json/build.h"

#include <bit>
#include <random>

#include <gtest/gtest.h>

#include "support/json_damage_support.h"
#include "support/recorded_json_support.h"

namespace velmora::translation::detail {
namespace {

// The library parser's reading, which the fast one stands in for.
std::optional<Json> library_parse(std::string_view text, std::string* error) {
  // `error` is written only on a refusal; on success the caller's string stays as it was.
  Result<Json> parsed = parse_with_library(text);
  if (parsed.ok()) return std::move(parsed).value();
  *error = parsed.error().message;
  return std::nullopt;
}

// Equal as trees: the same kinds everywhere (an unsigned 1 is no signed 1 and
// no 1.0), floats bit for bit, members in the same order.
bool same_tree(const Json& a, const Json& b) {
  // The kinds are compared first because the library's == converts between numbers and would call
  // 1 and 1.0 equal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float:
      // Comparing bits tells -0.0 from 0.0, which == on doubles does not.
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both iterators move in step and only `i` is tested against its end; the size check above
      // keeps `j` within its object.
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !same_tree(*i, *j)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_tree(a[i], b[i])) return false;
      }
      return true;
    }
    default:
      // Strings, booleans, null and both integer kinds end up here, with their types already known
      // to match.
      return a == b;
  }
}

enum class Verdict { value, refused };

// Checks the reader and parse_json_document against the library parser;
// returns the verdict they share.
Verdict check_against_library(std::string_view text) {
  // Failure messages quote at most 200 bytes, so a long recorded document does not flood the
  // output.
  const std::string shown(text.substr(0, 200));
  std::string library_error;
  const std::optional<Json> expected = library_parse(text, &library_error);
  const std::optional<Json> built = build_json_document(text);
  const Result<Json> parsed = parse_json_document(text);
  // The library's verdict picks the branch. For a refusal, the reader must give no value and
  // parse_json_document must fail with the library's own message; the reader's optional has no
  // message to compare.
  if (!expected) {
    EXPECT_FALSE(built.has_value()) << "built a value the library refuses (" << library_error << "): " << shown;
    EXPECT_FALSE(parsed.ok()) << shown;
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.error().message, library_error) << shown;
    }
    return Verdict::refused;
  }
  EXPECT_TRUE(built.has_value()) << "refused a document: " << shown;
  // An ASSERT cannot be used in a function that returns a value, so each result is tested again
  // before it is read.
  if (built) {
    EXPECT_TRUE(same_tree(*built, *expected)) << built->dump() << " vs " << expected->dump() << ": " << shown;
  }
  EXPECT_TRUE(parsed.ok()) << shown;
  if (parsed.ok()) {
    EXPECT_TRUE(same_tree(*parsed, *expected)) << shown;
  }
  // This is the library's verdict even when the reader disagreed; the disagreement itself is
  // recorded as a test failure.
  return Verdict::value;
}

// `expected` pins the verdict as well, so a case fails if both parsers agree on the wrong answer.
struct TextCase {
  const char* label;
  std::string text;
  Verdict expected;
};

// GoogleTest finds this overload by argument type and prints the label instead of the raw bytes of
// the parameter.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.label;
}

class DocumentReader : public ::testing::TestWithParam<TextCase> {};

TEST_P(DocumentReader, AgreesWithTheLibraryParser) {
  const TextCase& c = GetParam();
  EXPECT_EQ(check_against_library(c.text), c.expected) << c.label;
}

// A depth of 3 gives "[[[]]]".
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Texts with a NUL are built with an explicit length, since a plain literal would end at the NUL:
// "{} \0x" is 5 bytes. The integer case steps over both edges: 18446744073709551615 is the largest
// unsigned 64-bit value and -9223372036854775808 the smallest signed one, and the neighbour just
// beyond each can only be held as a float. 1e-400 is too small for a double yet accepted, while
// 1e400 is refused. The two nesting cases differ by one level, so they fix exactly where the limit
// lies.
INSTANTIATE_TEST_SUITE_P(
    Values, DocumentReader,
    ::testing::Values(
        TextCase{"repeated key keeps its place and the last value", R"({"b":1,"a":[2],"b":{"c":3}})", Verdict::value},
        TextCase{"repeated key after an object", R"({"a":{"x":1},"a":2})", Verdict::value},
        TextCase{"repeated key of every kind in turn",
                 R"({"k":"text","z":0,"k":[1,{"k":"a\nb"}],"k":"a\u00e9","k":true,"k":null,"k":{"k":{}},"k":-1.5})",
                 Verdict::value},
        TextCase{"repeated keys out of order and escaped",
                 R"({"m":1,"a":2,"z":3,"\u0061":"x","m":[],"\u007a":{"q":1},"a\"":4})", Verdict::value},
        TextCase{"minus zero is a signed integer", R"([-0,0,-0.0,0.0])", Verdict::value},
        TextCase{"integers at the edges of their kinds",
                 R"([18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
                 Verdict::value},
        TextCase{"floats near the edges", R"([1e-400,-1e-400,4.9e-324,1.7976931348623157e308,1E2,1e+2,0.1])",
                 Verdict::value},
        TextCase{"escapes decoded", R"(["a\"\\\/\b\f\n\r\t\u0000\u00e9\ud83d\ude00", {"k\u0065y":1,"key":2}])",
                 Verdict::value},
        TextCase{"byte-order mark and white space", "\xEF\xBB\xBF \t\r\n{\"a\" : [ true , false , null ] } \n",
                 Verdict::value},
        TextCase{"a scalar document", "\"text\"", Verdict::value},
        TextCase{"nesting at the limit", nested(kMaxJsonNesting), Verdict::value},
        TextCase{"nesting past the limit", nested(kMaxJsonNesting + 1), Verdict::refused},
        TextCase{"empty text", "", Verdict::refused},
        TextCase{"only a byte-order mark", "\xEF\xBB\xBF", Verdict::refused},
        TextCase{"half a byte-order mark", "\xEF\xBB{}", Verdict::refused},
        TextCase{"trailing comma", R"({"a":1,})", Verdict::refused},
        TextCase{"second document", "{} {}", Verdict::refused}, TextCase{"leading zero", "[01]", Verdict::refused},
        TextCase{"plus sign", "[+1]", Verdict::refused}, TextCase{"float overflow", "[1e400]", Verdict::refused},
        TextCase{"lone low surrogate", R"(["\udc00"])", Verdict::refused},
        TextCase{"high surrogate alone", R"(["\ud800x"])", Verdict::refused},
        TextCase{"invalid UTF-8", "[\"\xC3\x28\"]", Verdict::refused},
        TextCase{"encoded surrogate", "[\"\xED\xA0\x80\"]", Verdict::refused},
        TextCase{"raw control byte", "[\"a\x01\"]", Verdict::refused},
        TextCase{"NUL after the value", std::string("{} \0x", 5), Verdict::refused},
        TextCase{"NUL before the value", std::string("\0{}", 3), Verdict::refused},
        TextCase{"NUL inside a value", std::string("[1\0]", 4), Verdict::refused},
        TextCase{"misspelt literal", "[nul]", Verdict::refused}, TextCase{"unquoted key", "{a:1}", Verdict::refused}));

// The recorded upstream replies, every event of the recorded streams and the
// recorded Gemini requests.
std::vector<std::string> recorded_documents() {
  std::vector<std::string> texts = velmora::test_support::recorded_json_documents("upstream");
  // The returned vector lives until the loop ends, so its strings can be moved out instead of
  // copied.
  for (std::string& t : velmora::test_support::recorded_json_documents("gemini")) texts.push_back(std::move(t));
  return texts;
}

TEST(DocumentReaderFixtures, BuildsEveryRecordedDocumentAsTheLibraryDoes) {
  const std::vector<std::string> texts = recorded_documents();
  // Guards against missing recordings, with which the loop below would check little or nothing and
  // still pass.
  ASSERT_GT(texts.size(), 100u);
  for (const std::string& t : texts) EXPECT_EQ(check_against_library(t), Verdict::value) << t.substr(0, 200);
}

TEST(DocumentReaderFixtures, DamagedDocumentsGetTheLibrarysVerdictAndValue) {
  const std::vector<std::string> texts = recorded_documents();
  ASSERT_FALSE(texts.empty());
  // A fixed seed makes std::mt19937 give the same numbers on each run, so a failing round can be
  // repeated.
  std::mt19937 rng(20261217);
  // Holds JSON punctuation, number characters and the letters of true, false and null, so that
  // damage often stays close to valid text. The bytes after them bring in control characters and
  // broken UTF-8.
  const std::string alphabet = "{}[]\",:\\ 0123456789-+.eEtrufalsn\x01\x7F\x80\xBF\xC3\xED\xEF\xF4\xFF";
  std::size_t values = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = velmora::test_support::damage_json_text(texts[rng() % texts.size()], rng, alphabet);
    (check_against_library(text) == Verdict::value ? values : refused) += 1;
    // EXPECT failures do not stop the loop, so without this one fault could be reported for
    // thousands of rounds.
    if (::testing::Test::HasFailure()) break;
  }
  // Both counts have to pass 1000 of the 20000 rounds; if nearly all texts fell on one side, the
  // other branch of the comparison would hardly be tested.
  EXPECT_GT(values, 1000u) << "the damage should often leave valid JSON";
  EXPECT_GT(refused, 1000u);
}

}  // namespace
}  // namespace velmora::translation::detail
