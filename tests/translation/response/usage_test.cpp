/*
 * Reads usage objects of one API format into a UsageCounts with read_upstream_usage, then checks
 * the JSON that write_usage and append_usage_json give for a client format. The counts are the
 * only link between the two sides, so a case shows how one format's treatment of cached input
 * turns into another's. Chat and responses output puts cached tokens inside the input total, while
 * messages output lists them apart from it. Several usages read into the same counts act as a
 * stream: a later valid count replaces the earlier one, and an unusable one leaves it alone.
 */
#include "translation/response/usage.h"

#include <limits>
#include <string>

#include "common/json/access.h"
#include "common/json/writer.h"
#include "support/protocol_support.h"

namespace velmora::translation {
namespace {

using test_support::j;
using velmora::json::compact_json;

struct UsageCase {
  const char* label;
  ApiFormat upstream;
  // Each text is parsed as JSON first, so "null" stands for a JSON null and not for a missing
  // string.
  std::vector<const char*> usages;  // read in order, as a stream's events are
  ApiFormat client;
  // Compared as text, so spacing and member order count; the members stand in alphabetical order.
  const char* written;
};

// In a messages usage input_tokens leaves the cache out, so 10 + 5 read + 7 created becomes a chat
// prompt of 22, of which only the 5 read are cached. The other way, 100 with 30 cached is split
// into 70 and 30.
TEST(Usage, ReadAndWrittenAcrossFormats) {
  // Edge values worth knowing: 3 input with 10 cached gives a messages input of 0, not 3 - 10
  // wrapped to a huge unsigned number. A null in prompt_tokens_details.cached_tokens ends the
  // search for a cache count, so the 9 in cache_read_input_tokens is not used.
  // 18446744073709551615 is the largest 64-bit count, and adding 5 or the output to it leaves it
  // there.
  const UsageCase cases[] = {
      {"chat to messages subtracts cached input",
       ApiFormat::chat_completions,
       {R"({"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30}})"},
       ApiFormat::messages,
       R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":30,"input_tokens":70,"output_tokens":20})"},
      {"messages to chat adds cache reads and writes",
       ApiFormat::messages,
       {R"({"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":7,"output_tokens":3})"},
       ApiFormat::chat_completions,
       R"({"completion_tokens":3,"prompt_tokens":22,"prompt_tokens_details":{"cached_tokens":5},"total_tokens":25})"},
      {"responses to responses",
       ApiFormat::responses,
       {R"({"input_tokens":14,"input_tokens_details":{"cached_tokens":4},"output_tokens":50})"},
       ApiFormat::responses,
       R"({"input_tokens":14,"input_tokens_details":{"cached_tokens":4},"output_tokens":50,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":64})"},
      {"chat names follow the upstream format",
       ApiFormat::chat_completions,
       {R"({"input_tokens":40,"completion_tokens":2})"},
       ApiFormat::chat_completions,
       R"({"completion_tokens":2,"prompt_tokens":0,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":2})"},
      {"first present cache location decides even when null",
       ApiFormat::chat_completions,
       {R"({"prompt_tokens":20,"prompt_tokens_details":{"cached_tokens":null},"cache_read_input_tokens":9})"},
       ApiFormat::responses,
       R"({"input_tokens":20,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":20})"},
      {"no usage gives zeros",
       ApiFormat::messages,
       {"null"},
       ApiFormat::messages,
       R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0})"},
      {"non-object usage changes nothing",
       ApiFormat::chat_completions,
       {"[1,2]", "\"x\"", "7"},
       ApiFormat::chat_completions,
       R"({"completion_tokens":0,"prompt_tokens":0,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":0})"},
      {"negative and fractional counts are ignored",
       ApiFormat::chat_completions,
       {R"({"prompt_tokens":5,"completion_tokens":1})", R"({"prompt_tokens":-3,"completion_tokens":2.5})"},
       ApiFormat::chat_completions,
       R"({"completion_tokens":1,"prompt_tokens":5,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":6})"},
      {"cached above input never wraps for messages",
       ApiFormat::chat_completions,
       {R"({"prompt_tokens":3,"prompt_tokens_details":{"cached_tokens":10}})"},
       ApiFormat::messages,
       R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":10,"input_tokens":0,"output_tokens":0})"},
      {"messages stream: input on start, output on delta",
       ApiFormat::messages,
       {R"({"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":1})", R"({"output_tokens":42})"},
       ApiFormat::chat_completions,
       R"({"completion_tokens":42,"prompt_tokens":15,"prompt_tokens_details":{"cached_tokens":5},"total_tokens":57})"},
      {"messages stream: repeated input recomputes, not re-adds",
       ApiFormat::messages,
       {R"({"input_tokens":10,"cache_read_input_tokens":5})",
        R"({"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":8})"},
       ApiFormat::chat_completions,
       R"({"completion_tokens":8,"prompt_tokens":15,"prompt_tokens_details":{"cached_tokens":5},"total_tokens":23})"},
      // Regression: an "input_tokens" that is present but not a count used to add
      // the cache counts to the input kept from the earlier event a second time.
      {"messages: non-count input does not re-add cache",
       ApiFormat::messages,
       {R"({"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":2})",
        R"({"input_tokens":null,"output_tokens":4})"},
       ApiFormat::chat_completions,
       R"({"completion_tokens":4,"prompt_tokens":17,"prompt_tokens_details":{"cached_tokens":5},"total_tokens":21})"},
      {"messages: cache_creation that is not a count adds 0",
       ApiFormat::messages,
       {R"({"input_tokens":10,"cache_creation_input_tokens":"7"})"},
       ApiFormat::responses,
       R"({"input_tokens":10,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":10})"},
      {"sums saturate instead of wrapping",
       ApiFormat::messages,
       {R"({"input_tokens":18446744073709551615,"cache_read_input_tokens":5,"output_tokens":18446744073709551615})"},
       ApiFormat::chat_completions,
       R"({"completion_tokens":18446744073709551615,"prompt_tokens":18446744073709551615,"prompt_tokens_details":{"cached_tokens":5},"total_tokens":18446744073709551615})"},
  };
  for (const UsageCase& c : cases) {
    // One set of counts for the whole case: 10 + 5 from the first event and 42 from the second
    // must meet here to give 57.
    UsageCounts counts;
    for (const char* usage : c.usages) read_upstream_usage(counts, j(usage), c.upstream);
    EXPECT_EQ(compact_json(write_usage(counts, c.client)), c.written) << c.label;
    // The text already in the string must survive, which shows that the function appends and does
    // not overwrite.
    std::string appended = "usage:";
    append_usage_json(appended, counts, c.client);
    EXPECT_EQ(appended, std::string("usage:") + c.written) << c.label;
  }
}

// The closing events write usage as text: every form equals the value's.
TEST(Usage, AppendedTextEqualsTheWrittenValue) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The order is input, output, cached. With {kMax, kMax, 5} the total would overflow, and with
  // {7, 0, 7} the cached part uses up the whole input, which leaves 0 for messages.
  const UsageCounts rows[] = {
      {0, 0, 0}, {15, 8, 5}, {3, 1, 9} /* cached above input */, {kMax, kMax, 5}, {kMax, 0, kMax}, {7, 0, 7},
  };
  for (ApiFormat client : {ApiFormat::chat_completions, ApiFormat::responses, ApiFormat::messages}) {
    for (const UsageCounts& counts : rows) {
      std::string text;
      append_usage_json(text, counts, client);
      // This proves only that the two writers agree; the literal texts in the table test above pin
      // the values themselves.
      EXPECT_EQ(text, compact_json(write_usage(counts, client)))
          << counts.input_tokens << "/" << counts.output_tokens << "/" << counts.cached_tokens;
    }
  }
}

TEST(Usage, SignedIntegersBuiltInCodeCount) {
  // Values built in code are signed integers, not parsed unsigned ones.
  UsageCounts counts;
  // An int literal is stored by nlohmann as a signed number, for which is_number_unsigned() is
  // false, so a reader that accepted only unsigned numbers would leave both counts at 0.
  read_upstream_usage(counts, nlohmann::json{{"prompt_tokens", 12}, {"completion_tokens", 3}},
                      ApiFormat::chat_completions);
  // The parentheses keep the commas of the braced list from being taken as macro argument
  // separators.
  EXPECT_EQ(counts, (UsageCounts{12, 3, 0}));
}

}  // namespace
}  // namespace velmora::translation
