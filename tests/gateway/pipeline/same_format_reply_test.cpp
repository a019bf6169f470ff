// The same-format JSON reply against the tree's path it stands in for: the
// status its "error" member decides and the compact text, whichever path the
// body takes.

#include "gateway/pipeline/same_format_reply.h"

#include <gtest/gtest.h>

#include "common/json/access.h"
#include "common/json/writer.h"
#include "support/random_json_support.h"
#include "support/recorded_json_support.h"

namespace velmora::gateway {
namespace {

using nlohmann::json;

// The status the reply had when it was read from the parsed value alone.
std::uint16_t status_from_tree(const json& value, std::uint16_t status) {
  // An array or scalar document has no members to look at, so it keeps the incoming status.
  if (value.is_object()) {
    const auto error = value.find("error");
    if (error != value.end() && !error->is_null()) {
      // Any non-null error means 502 first, even false or a string; just an integer code within
      // range replaces it below.
      status = 502;
      // The contains check must come before the lookup: operator[] on a const json object requires
      // the key to exist.
      const json* code = error->is_object() && error->contains("code") ? &(*error)["code"] : nullptr;
      // The number's spelling matters: 404 is parsed as an integer, while 404.0 and 4.04e2 are
      // parsed as floats and leave the status at 502.
      if (code != nullptr && code->is_number_integer() && !code->is_number_float()) {
        // 18446744073709551615 is held as unsigned and converts to -1 here, which the range check
        // then rejects.
        const std::int64_t c = code->get<std::int64_t>();
        // The range is checked before narrowing to 16 bits; otherwise 65940 would wrap to 404 and
        // pass for a real code.
        if (c >= 400 && c <= 599) status = static_cast<std::uint16_t>(c);
      }
    }
  }
  return status;
}

// Checks both readings of `body` against the tree's reply; returns the
// status, or 0 when the body is no JSON document.
std::uint16_t check_reply(std::string_view body, std::uint16_t status) {
  // Failure messages show at most the first 200 bytes, since recorded and random bodies can be
  // long.
  const std::string shown(body.substr(0, 200));
  const Result<json> parsed = translation::parse_json_document(body);
  const std::optional<SameFormatReply> reply = same_format_reply(body, status);
  // Both parsers must agree on what is invalid: when the tree parser refuses the body, the reply
  // has to be empty as well.
  if (!parsed.ok()) {
    EXPECT_FALSE(reply.has_value()) << shown;
    return 0;
  }
  const std::uint16_t expected = status_from_tree(*parsed, status);
  EXPECT_EQ(error_reply_status(*parsed, status), expected) << shown;
  // The compact reading may decline a body, in which case just the tree reading and the final
  // reply are compared.
  if (const std::optional<translation::CompactDocument> document = translation::compact_json_document(body)) {
    EXPECT_EQ(error_reply_status(*document, status), expected) << shown;
  }
  EXPECT_TRUE(reply.has_value()) << shown;
  // EXPECT_TRUE records the failure but doesn't stop the function, so this return keeps the empty
  // optional from being dereferenced.
  if (!reply) return 0;
  EXPECT_EQ(reply->status, expected) << shown;
  EXPECT_EQ(reply->body.text, velmora::json::compact_json(*parsed)) << shown;
  return reply->status;
}

// One row: the body and status from upstream, and the status the reply should carry. An expected
// value of 0 marks a body that is not JSON, following check_reply.
struct StatusCase {
  const char* label;
  std::string body;
  std::uint16_t upstream;
  std::uint16_t expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for the parameter
// instead of a dump of the struct's bytes.
void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.label;
}

class SameFormatReplyStatus : public ::testing::TestWithParam<StatusCase> {};

// The status is checked twice over: check_reply compares it with the tree's reading, and the row
// then fixes the number itself, so a mistake in status_from_tree would show too.
TEST_P(SameFormatReplyStatus, IsTheTreesStatus) {
  const StatusCase& c = GetParam();
  EXPECT_EQ(check_reply(c.body, c.upstream), c.expected) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, SameFormatReplyStatus,
    ::testing::Values(
        StatusCase{"no error member", R"({"id":"x","choices":[]})", 200, 200},
        StatusCase{"a null error", R"({"error":null,"id":"x"})", 201, 201},
        StatusCase{"an error code in range", R"({"id":1,"error":{"message":"m","code":429}})", 200, 429},
        StatusCase{"the lowest and highest codes", R"({"error":{"code":400}})", 200, 400},
        StatusCase{"the highest code", R"({"error":{"code":599}})", 200, 599},
        StatusCase{"a code below the range", R"({"error":{"code":399}})", 200, 502},
        StatusCase{"a code above the range", R"({"error":{"code":600}})", 200, 502},
        StatusCase{"a negative code", R"({"error":{"code":-404}})", 200, 502},
        StatusCase{"a code written as a float", R"({"error":{"code":404.0}})", 200, 502},
        StatusCase{"a code written with an exponent", R"({"error":{"code":4.04e2}})", 200, 502},
        StatusCase{"a code as text", R"({"error":{"code":"404"}})", 200, 502},
        StatusCase{"a code past the signed range", R"({"error":{"code":18446744073709551615}})", 200, 502},
        StatusCase{"a code of the other kinds", R"({"error":{"code":true}})", 200, 502},
        StatusCase{"a null code", R"({"error":{"code":null}})", 200, 502},
        StatusCase{"an error without a code", R"({"error":{"message":"m"}})", 200, 502},
        StatusCase{"an error as text", R"({"error":"bad"})", 200, 502},
        StatusCase{"an error as an array", R"({"error":[{"code":404}]})", 200, 502},
        StatusCase{"an error as false", R"({"error":false})", 200, 502},
        StatusCase{"a code among keys out of order", R"({"z":1,"error":{"type":"t","code":404,"a":[]},"a":0})", 200,
                   404},
        StatusCase{"an error spelt with an escape", R"({"\u0065rror":{"code":404}})", 200, 404},
        StatusCase{"a repeated error takes the later value", R"({"error":{"code":404},"error":null})", 200, 200},
        StatusCase{"a repeated code takes the later value", R"({"error":{"code":404,"code":"x"}})", 200, 502},
        StatusCase{"an error nested deeper is not the reply's", R"({"data":{"error":{"code":404}}})", 200, 200},
        StatusCase{"an array document", R"([{"error":{"code":404}}])", 200, 200},
        StatusCase{"a scalar document", "7", 200, 200}, StatusCase{"invalid JSON", R"({"error":)", 200, 0},
        StatusCase{"empty body", "", 200, 0}));

TEST(SameFormatReplyFixtures, RecordedRepliesKeepTheirStatusAndText) {
  const std::vector<std::string> texts = velmora::test_support::recorded_json_documents("upstream");
  // Guards against a vacuous pass: with few or no recordings loaded, the loop below would prove
  // little or nothing.
  ASSERT_GT(texts.size(), 100u);
  // Nonzero means the recording was parsed and a reply came back; the comparisons of status and
  // text happen inside check_reply.
  for (const std::string& t : texts) EXPECT_NE(check_reply(t, 200), 0) << t.substr(0, 200);
}

TEST(SameFormatReplyRandom, RandomErrorsGetTheTreesStatus) {
  velmora::test_support::RandomJsonGenerator generator(20261217);
  std::size_t coded = 0;
  for (int round = 0; round < 30000; ++round) {
    // The code is a random document or a number around the range.
    const std::string inner = round % 2 == 0 ? generator.next().text : std::to_string(350 + round % 300);
    // The round number picks the shape: a whole random document, a random or numeric error, or a
    // random or numeric code. Round 53 is odd and leaves remainder 2, so its body carries the code
    // 350 + 53 = 403.
    const std::string body = round % 3 == 0   ? generator.next().text
                             : round % 3 == 1 ? R"({"error":)" + inner + R"(,"id":"r"})"
                                              : R"({"id":"r","error":{"message":"m","code":)" + inner + "}}";
    const std::uint16_t status = check_reply(body, 200);
    // Counts replies whose status came from a code; 200 is the incoming status and 502 the
    // fallback, so neither proves that a code was read.
    if (status != 0 && status != 200 && status != 502) ++coded;
    // Stops at the first failing body rather than reporting thousands of similar ones.
    if (::testing::Test::HasFailure()) break;
  }
  // Numeric codes occur when round % 6 is 5. Per 300 rounds that gives 50 values from 355 to 649,
  // of which 33 lie in 400 to 599, so 100 cycles yield at least 3300.
  EXPECT_GT(coded, 1000u) << "codes in range should come up";
}

}  // namespace
}  // namespace velmora::gateway
