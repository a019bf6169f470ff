/*
 * Checks the JSON text and the id and created_at values that encode_request_log_row produces for a
 * RequestLog, and the RowTextPool that lends it string storage. The table test starts from one
 * populated log and its literal text, changes a few members, and patches the same members in the
 * text, so a case states only what differs. Two other tests compare the row with
 * serialize_request_log, on oversized and on random logs, so both writers must stay
 * byte-identical. A new member order or number format therefore has to be carried into the
 * literals here and into both writers.
 */
#include "config/store/request_log_row.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/records/request_log.h"

namespace velmora::config {
namespace {

using namespace std::string_literals;

// The stored text of full_log(), as rows in the database hold it.
constexpr std::string_view kFullLogText =
    R"({"performance_model_id":"claude-sonnet-4","performance_fingerprint":"[\"openrouter\",)"
    R"(\"anthropic/claude-sonnet-4\",\"https://openrouter.ai/api\",\"\",\"\"]",)"
    R"("performance_context_tokens":18000,"performance_requires_vision":true,"first_content_ms":420,)"
    R"("upstream_duration_ms":5300,"attempts":[{"provider":"OpenRouter","model":"anthropic/claude-sonnet-4",)"
    R"("status":200,"duration_ms":380}],"id":"3f2b8c1e-9d4a-4e7b-8f01-2a3b4c5d6e7f",)"
    R"("created_at":"2026-03-01T08:15:30.123456+00:00","agent":"Claude Code","endpoint":"messages",)"
    R"("requested_model":"velmora/auto","route_id":"auto","route_strategy":"auto","route_preference":"balanced",)"
    R"("provider_name":"OpenRouter","model_name":"Claude Sonnet 4","model_id":"anthropic/claude-sonnet-4",)"
    R"("source":"auto","reason":"Strong model for a tool-using request","streaming":true,"status":"success",)"
    R"("status_code":200,"duration_ms":5400,"first_byte_ms":400,"input_tokens":18000,"output_tokens":900,)"
    R"("cache_read_tokens":1200,"cache_write_tokens":64,"estimated_cost":0.0675,"error":""})";

// The text of a default-constructed log. Absent optionals are written as null while plain counters
// are written as 0, and members stay present even when they hold nothing.
constexpr std::string_view kEmptyLogText =
    R"({"performance_model_id":"","performance_fingerprint":"","performance_context_tokens":0,)"
    R"("performance_requires_vision":false,"first_content_ms":null,"upstream_duration_ms":0,"attempts":[],)"
    R"("id":"","created_at":"","agent":"","endpoint":"","requested_model":"","route_id":"","route_strategy":"",)"
    R"("route_preference":"","provider_name":"","model_name":"","model_id":"","source":"","reason":"",)"
    R"("streaming":false,"status":"","status_code":0,"duration_ms":0,"first_byte_ms":null,"input_tokens":null,)"
    R"("output_tokens":null,"cache_read_tokens":0,"cache_write_tokens":0,"estimated_cost":null,"error":""})";

// Must stay in step with kFullLogText, since the "no change" case compares the two directly. All
// optionals are set here so that a case can reset them, and error is left at its default, which
// the text shows as "".
RequestLog full_log() {
  RequestLog log;
  log.performance_model_id = "claude-sonnet-4";
  // The fingerprint is itself JSON held in a string, so the row carries its quotes escaped, as in
  // [\"openrouter\", and this member already exercises escaping in every case that keeps it.
  log.performance_fingerprint = R"(["openrouter","anthropic/claude-sonnet-4","https://openrouter.ai/api","",""])";
  log.performance_context_tokens = 18000;
  log.performance_requires_vision = true;
  log.first_content_ms = 420;
  log.upstream_duration_ms = 5300;
  log.attempts = {Attempt{"OpenRouter", "anthropic/claude-sonnet-4", 200, 380}};
  log.id = "3f2b8c1e-9d4a-4e7b-8f01-2a3b4c5d6e7f";
  log.created_at = "2026-03-01T08:15:30.123456+00:00";
  log.agent = "Claude Code";
  log.endpoint = "messages";
  log.requested_model = "velmora/auto";
  log.route_id = "auto";
  log.route_strategy = "auto";
  log.route_preference = "balanced";
  log.provider_name = "OpenRouter";
  log.model_name = "Claude Sonnet 4";
  log.model_id = "anthropic/claude-sonnet-4";
  log.source = "auto";
  log.reason = "Strong model for a tool-using request";
  log.streaming = true;
  log.status = "success";
  log.status_code = 200;
  log.duration_ms = 5400;
  log.first_byte_ms = 400;
  log.input_tokens = 18000;
  log.output_tokens = 900;
  log.cache_read_tokens = 1200;
  log.cache_write_tokens = 64;
  log.estimated_cost = 0.0675;
  return log;
}

// One change to full_log() and the members of kFullLogText it rewrites, each
// as the text it had and the text it must have.
struct RowCase {
  const char* label;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*change)(RequestLog&);
  // Pairs are applied in order to the text the earlier pairs have already changed, so a
  // replacement must not introduce a second copy of a later pair's "from" text.
  std::vector<std::pair<std::string, std::string>> members;
};

// Builds the expected row by patching the literal instead of calling a serializer, which keeps the
// expectation independent of the code under test.
std::string expected_text(const RowCase& c) {
  std::string text(kFullLogText);
  for (const auto& [from, to] : c.members) {
    const std::size_t at = text.find(from);
    // The match must be unique or the wrong member could be rewritten. The opening quote in each
    // key matters: "duration_ms":5400 does not match inside "upstream_duration_ms":5300, and the
    // value tells it apart from the attempt's "duration_ms":380. When nothing is found the first
    // test ends the condition, so npos + 1 is never used as a start position.
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
      ADD_FAILURE() << c.label << ": " << from << " is not once in the full text";
      // Leaves this member unpatched and goes on, so a single run reports all the bad pairs of a
      // case.
      continue;
    }
    // The new text may differ in length; positions are searched afresh for each pair, so earlier
    // shifts do no harm.
    text.replace(at, from.size(), to);
  }
  return text;
}

// Covers the whole array with its key, so a case can swap in any number of attempts. The table
// copies it on the first call of row_cases(), inside a running test, when this string has long
// been initialised.
const std::string kAttempt =
    R"("attempts":[{"provider":"OpenRouter","model":"anthropic/claude-sonnet-4","status":200,"duration_ms":380}])";
const std::string kCost = R"("estimated_cost":0.0675)";
// 18446744073709551615, which fits neither a signed 64-bit integer nor the 53-bit precision of a
// double, so a detour through either would show in the digits.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

const std::vector<RowCase>& row_cases() {
  static const std::vector<RowCase> cases = {
      {"no change", [](RequestLog&) {}, {}},
      {"no attempts, optionals absent",
       [](RequestLog& l) {
         // An empty list is written as [], whereas the reset optionals below become null.
         l.attempts.clear();
         l.first_content_ms.reset();
         l.first_byte_ms.reset();
         l.input_tokens.reset();
         l.output_tokens.reset();
         l.estimated_cost.reset();
       },
       {{kAttempt, R"("attempts":[])"},
        {R"("first_content_ms":420)", R"("first_content_ms":null)"},
        {R"("first_byte_ms":400)", R"("first_byte_ms":null)"},
        {R"("input_tokens":18000)", R"("input_tokens":null)"},
        {R"("output_tokens":900)", R"("output_tokens":null)"},
        {kCost, R"("estimated_cost":null)"}}},
      {"optionals present as zero",
       [](RequestLog& l) {
         // A present zero must come out as 0 and not null, so the encoder has to ask whether the
         // optional holds a value, not whether that value is nonzero.
         l.first_content_ms = 0;
         l.first_byte_ms = 0;
         l.input_tokens = 0;
         l.output_tokens = 0;
         l.estimated_cost = 0.0;
       },
       {{R"("first_content_ms":420)", R"("first_content_ms":0)"},
        {R"("first_byte_ms":400)", R"("first_byte_ms":0)"},
        {R"("input_tokens":18000)", R"("input_tokens":0)"},
        {R"("output_tokens":900)", R"("output_tokens":0)"},
        {kCost, R"("estimated_cost":0.0)"}}},
      {"empty texts and false flags",
       [](RequestLog& l) {
         l.performance_requires_vision = false;
         l.streaming = false;
         l.agent.clear();
         // Already empty in full_log(), hence no pair for it below.
         l.error.clear();
       },
       {{R"("performance_requires_vision":true)", R"("performance_requires_vision":false)"},
        {R"("streaming":true)", R"("streaming":false)"},
        {R"("agent":"Claude Code")", R"("agent":"")"}}},
      {"three attempts",
       [](RequestLog& l) {
         // The middle attempt is all defaults and must still be written in full between its
         // commas. The last one checks escaping inside the array: the value m\3 becomes m\\3.
         l.attempts = {Attempt{"A", "m1", 429, 12}, Attempt{"", "", 0, 0}, Attempt{"C \"q\"", "m\\3", 200, 7}};
       },
       {{kAttempt, R"("attempts":[{"provider":"A","model":"m1","status":429,"duration_ms":12},)"
                   R"({"provider":"","model":"","status":0,"duration_ms":0},)"
                   R"({"provider":"C \"q\"","model":"m\\3","status":200,"duration_ms":7}])"}}},
      {"largest numbers",
       [](RequestLog& l) {
         l.performance_context_tokens = kMaxU64;
         l.first_content_ms = kMaxU64;
         l.upstream_duration_ms = kMaxU64;
         l.attempts = {Attempt{"p", "m", 65535, kMaxU64}};
         // The largest value of the 16-bit status, also used in the attempt above.
         l.status_code = 65535;
         l.duration_ms = kMaxU64;
         l.first_byte_ms = kMaxU64;
         l.input_tokens = kMaxU64;
         l.output_tokens = kMaxU64;
         l.cache_read_tokens = kMaxU64;
         l.cache_write_tokens = kMaxU64;
         // The most negative finite double. Its text has seventeen significant digits and an
         // exponent without a plus sign.
         l.estimated_cost = -1.7976931348623157e308;
       },
       {{R"("performance_context_tokens":18000)", R"("performance_context_tokens":18446744073709551615)"},
        {R"("first_content_ms":420)", R"("first_content_ms":18446744073709551615)"},
        {R"("upstream_duration_ms":5300)", R"("upstream_duration_ms":18446744073709551615)"},
        {kAttempt, R"("attempts":[{"provider":"p","model":"m","status":65535,"duration_ms":18446744073709551615}])"},
        {R"("status_code":200)", R"("status_code":65535)"},
        {R"("duration_ms":5400)", R"("duration_ms":18446744073709551615)"},
        {R"("first_byte_ms":400)", R"("first_byte_ms":18446744073709551615)"},
        {R"("input_tokens":18000)", R"("input_tokens":18446744073709551615)"},
        {R"("output_tokens":900)", R"("output_tokens":18446744073709551615)"},
        {R"("cache_read_tokens":1200)", R"("cache_read_tokens":18446744073709551615)"},
        {R"("cache_write_tokens":64)", R"("cache_write_tokens":18446744073709551615)"},
        {kCost, R"("estimated_cost":-1.7976931348623157e308)"}}},
      {"cost of seventeen digits",
       [](RequestLog& l) { l.estimated_cost = 0.1 + 0.2; },
       {{kCost, R"("estimated_cost":0.30000000000000004)"}}},
      {"cost below 1e-4", [](RequestLog& l) { l.estimated_cost = 1.5e-7; }, {{kCost, R"("estimated_cost":1.5e-7)"}}},
      {"cost just above 1e-4",
       [](RequestLog& l) { l.estimated_cost = 0.00012345; },
       {{kCost, R"("estimated_cost":0.00012345)"}}},
      {"cost 1e16", [](RequestLog& l) { l.estimated_cost = 1e16; }, {{kCost, R"("estimated_cost":1e16)"}}},
      {"cost of fifteen whole digits",
       [](RequestLog& l) { l.estimated_cost = 123456789012345.0; },
       {{kCost, R"("estimated_cost":123456789012345.0)"}}},
      {"cost the smallest subnormal",
       [](RequestLog& l) { l.estimated_cost = 5e-324; },
       {{kCost, R"("estimated_cost":5e-324)"}}},
      {"cost negative zero", [](RequestLog& l) { l.estimated_cost = -0.0; }, {{kCost, R"("estimated_cost":-0.0)"}}},
      {"cost not a number",
       [](RequestLog& l) { l.estimated_cost = std::numeric_limits<double>::quiet_NaN(); },
       {{kCost, R"("estimated_cost":null)"}}},
      {"cost infinite",
       [](RequestLog& l) { l.estimated_cost = -std::numeric_limits<double>::infinity(); },
       {{kCost, R"("estimated_cost":null)"}}},
      {"escapes and control bytes",
       [](RequestLog& l) {
         l.error = "say \"hi\"\\ now\n\r\t\b\f end";
         // The s suffix keeps the length, since a plain literal would end at the NUL. The spaces
         // after \x01 and \x1f end the hex escapes; without the second one the d of "del" would be
         // read as another hex digit. Byte 0x7f is expected unescaped, because JSON requires
         // escapes only below 0x20.
         l.reason = "nul\0one\x01 us\x1f del\x7f"s;
         l.agent = "\"";
         l.model_name = "\\";
       },
       {{R"("error":"")", R"("error":"say \"hi\"\\ now\n\r\t\b\f end")"},
        {R"("reason":"Strong model for a tool-using request")",
         "\"reason\":\"nul\\u0000one\\u0001 us\\u001f del\x7f\""},
        {R"("agent":"Claude Code")", R"("agent":"\"")"},
        {R"("model_name":"Claude Sonnet 4")", R"("model_name":"\\")"}}},
      {"non-ASCII",
       [](RequestLog& l) {
         l.provider_name = "智谱 GLM";
         l.model_name = "Modèle – ☃";
         l.reason = "emoji \xF0\x9F\x98\x80 and \xE2\x82\xAC";
         l.attempts = {Attempt{"智谱", "glm-4.6", 200, 1}};
       },
       {{R"("provider_name":"OpenRouter")", R"("provider_name":"智谱 GLM")"},
        {R"("model_name":"Claude Sonnet 4")", R"("model_name":"Modèle – ☃")"},
        {R"("reason":"Strong model for a tool-using request")",
         "\"reason\":\"emoji \xF0\x9F\x98\x80 and \xE2\x82\xAC\""},
        {kAttempt, R"("attempts":[{"provider":"智谱","model":"glm-4.6","status":200,"duration_ms":1}])"}}},
      {"invalid UTF-8 as U+FFFD",
       [](RequestLog& l) {
         // Each offending byte gets its own U+FFFD, not each broken sequence: FF gives one, E6 A8
         // two, C0 AF two, ED A0 80 three and F0 9F two, ten bytes for ten replacements.
         l.error = "lone \xFF, cut \xE6\xA8, overlong \xC0\xAF, surrogate \xED\xA0\x80, tail \xF0\x9F";
         l.requested_model = "\x80";
       },
       {{R"("error":"")",
         "\"error\":\"lone \uFFFD, cut \uFFFD\uFFFD, overlong \uFFFD\uFFFD, "
         "surrogate \uFFFD\uFFFD\uFFFD, tail \uFFFD\uFFFD\""},
        {R"("requested_model":"velmora/auto")", "\"requested_model\":\"\uFFFD\""}}},
      {"escape beside invalid UTF-8",
       [](RequestLog& l) { l.error = "\"\xFE\n\xC3\xA9"; },
       {{R"("error":"")", "\"error\":\"\\\"\uFFFD\\n\xC3\xA9\""}}},
  };
  return cases;
}

TEST(RequestLogRowText, EachCaseWritesTheStoredText) {
  EXPECT_EQ(encode_request_log_row(RequestLog{}).data, kEmptyLogText);
  for (const RowCase& c : row_cases()) {
    // A fresh log for each case, so changes do not pile up from one to the next.
    RequestLog log = full_log();
    c.change(log);
    const std::string expected = expected_text(c);
    // Passes the log as an lvalue, because the checks below and the moving call still need its
    // contents.
    const RequestLogRow copied = encode_request_log_row(log);
    EXPECT_EQ(copied.data, expected) << c.label;
    EXPECT_EQ(copied.id, log.id) << c.label;
    EXPECT_EQ(copied.created_at, log.created_at) << c.label;
    // The moving form writes the same row, also into the room of a longer
    // text whose bytes it must not keep.
    const RequestLogRow moved = encode_request_log_row(std::move(log), std::string(4000, 'x'));
    EXPECT_EQ(moved.data, expected) << c.label;
    // Compared with the copied row, since log has been moved from and its strings can no longer be
    // relied on.
    EXPECT_EQ(moved.id, copied.id) << c.label;
    EXPECT_EQ(moved.created_at, copied.created_at) << c.label;
  }
}

TEST(RowTextPool, KeepsTheRoomOfStoredTexts) {
  RowTextPool pool;
  // The capacity of an empty string differs between standard libraries, so it is measured rather
  // than written as a number.
  EXPECT_EQ(pool.take().capacity(), std::string().capacity()) << "an empty pool gives a fresh string";
  // Long enough to live on the heap rather than inside the string object, so moving it hands over
  // the same buffer and the address can be followed.
  std::string text(1500, 'a');
  const char* storage = text.data();
  pool.give(std::move(text));
  std::string taken = pool.take();
  EXPECT_EQ(taken.data(), storage);
  EXPECT_GE(taken.capacity(), 1500u);
  EXPECT_TRUE(taken.empty());
  // The row written into it is the one a fresh string gets.
  const RequestLogRow row = encode_request_log_row(full_log(), std::move(taken));
  EXPECT_EQ(row.data, kFullLogText);
  // Holds only while the room the encoder needs fits the capacity handed in; a much longer
  // kFullLogText would force a new allocation and change the address.
  EXPECT_EQ(row.data.data(), storage);

  // One character past the limit, so the capacity is certain to exceed it.
  pool.give(std::string(RowTextPool::kKeptCapacity + 1, 'b'));
  EXPECT_EQ(pool.take().capacity(), std::string().capacity()) << "an outsized text is not kept";
  for (std::size_t i = 0; i < RowTextPool::kKeptTexts + 5; ++i) pool.give(std::string(100, 'c'));
  // The pool is empty before the texts above go in, as nothing taken earlier was given back.
  // Draining ends at the first fresh string, whose capacity is below 100.
  std::size_t kept = 0;
  while (pool.take().capacity() >= 100) ++kept;
  EXPECT_EQ(kept, RowTextPool::kKeptTexts);
}

// Texts far past the room reserved for them: every byte escaped to six, many
// attempts, and megabyte strings.
TEST(RequestLogRowText, OutgrowsItsEstimate) {
  RequestLog log = full_log();
  log.error = std::string(5000, '\x01');
  log.reason = std::string(3000, '"');
  log.agent = std::string(1 << 20, 'a');
  for (int i = 0; i < 300; ++i) log.attempts.push_back(Attempt{"p\n" + std::to_string(i), "m", 500, kMaxU64});
  const RequestLogRow row = encode_request_log_row(log);
  EXPECT_EQ(row.data, serialize_request_log(log));
  // Reading the row back shows that it is valid JSON and that nothing was lost, which equality of
  // two writers alone would not prove.
  auto back = parse_request_log(row.data);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, log);
}

// Random logs, each member drawn from texts with and without bytes to escape
// or replace, written as the record's own writer writes them.
TEST(RequestLogRowText, RandomLogsMatchTheRecordWriter) {
  // The fixed seed and plain remainders repeat the same logs everywhere; the standard's
  // distributions may differ between libraries.
  std::mt19937_64 rng(46);
  // Pieces are joined at random, so a cut lead byte such as \xE6 can meet plain text, an escape,
  // another lead byte or the end of the string.
  const std::vector<std::string> pieces = {"",
                                           "a",
                                           "plain ascii text",
                                           "\"",
                                           "\\",
                                           "\n",
                                           "\x1f",
                                           "\x7f",
                                           "é",
                                           "智",
                                           "\xF0\x9F\x98\x80",
                                           "\xFF",
                                           "\xE6",
                                           "0123456789abcdef0123456789abcdef"};
  auto text = [&] {
    std::string s;
    // Zero to five pieces, so empty strings occur as well.
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) s += pieces[rng() % pieces.size()];
    return s;
  };
  // Mixes one-digit, up to five-digit and full-range values; drawing from the full range alone
  // would almost never give short numbers.
  auto number = [&]() -> std::uint64_t {
    switch (rng() % 3) {
      case 0:
        return rng() % 10;
      case 1:
        return rng() % 100000;
      default:
        return rng();
    }
  };
  auto maybe = [&]() -> std::optional<std::uint64_t> {
    if (rng() % 2 == 0) return std::nullopt;
    return number();
  };
  for (int round = 0; round < 2000; ++round) {
    RequestLog log;
    // These lists name members by hand: one added to RequestLog stays at its default here until it
    // is listed.
    for (std::string* s :
         {&log.performance_model_id, &log.performance_fingerprint, &log.id, &log.created_at, &log.agent, &log.endpoint,
          &log.requested_model, &log.route_id, &log.route_strategy, &log.route_preference, &log.provider_name,
          &log.model_name, &log.model_id, &log.source, &log.reason, &log.status, &log.error}) {
      *s = text();
    }
    for (std::uint64_t* n : {&log.performance_context_tokens, &log.upstream_duration_ms, &log.duration_ms,
                             &log.cache_read_tokens, &log.cache_write_tokens}) {
      *n = number();
    }
    for (std::optional<std::uint64_t>* n :
         {&log.first_content_ms, &log.first_byte_ms, &log.input_tokens, &log.output_tokens}) {
      *n = maybe();
    }
    log.performance_requires_vision = rng() % 2 == 0;
    log.streaming = rng() % 2 == 0;
    log.status_code = static_cast<std::uint16_t>(rng());
    if (rng() % 2 == 0) {
      // Arbitrary bits reach NaN, infinities and subnormals. memcpy reinterprets them without
      // breaking the aliasing rules.
      std::uint64_t bits = rng();
      double v = 0;
      std::memcpy(&v, &bits, sizeof v);
      // The other half are everyday costs from 0 to 0.099999.
      log.estimated_cost = rng() % 2 == 0 ? v : static_cast<double>(rng() % 100000) / 1e6;
    }
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) {
      // Braces evaluate their elements from left to right, so the random draws happen in the same
      // order with every compiler.
      log.attempts.push_back(Attempt{text(), text(), static_cast<std::uint16_t>(rng()), number()});
    }
    // Stops at the first differing round, so one systematic difference does not print thousands of
    // long rows.
    ASSERT_EQ(encode_request_log_row(log).data, serialize_request_log(log)) << "round " << round;
  }
}

}  // namespace
}  // namespace velmora::config
