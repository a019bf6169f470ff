/*
 * Pins down how request logs and route events are written as JSON and read back, and how a
 * finished request gets its outcome and its cost. The reading tests run tables of texts through
 * text_error, which gives "ok" or the exact error message with its position. The writing tests
 * compare against fixed texts or read the result back to see that it survives. The last two tests
 * fill a log by hand, pass it to settle_outcome or estimate_request_cost, and check one rule per
 * table row.
 */
#include "config/records/request_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/record_support.h"

namespace velmora::config {
namespace {

using test_support::ErrorCase;
using test_support::text_error;

// Keys stand in the order in which the array form lists its values. Numbers that may be absent are
// written as null, while the others show zero, so a reader can tell "not measured" from a measured
// 0.
constexpr const char* kEmptyLogText =
    R"({"performance_model_id":"","performance_fingerprint":"","performance_context_tokens":0,)"
    R"("performance_requires_vision":false,"first_content_ms":null,"upstream_duration_ms":0,"attempts":[],)"
    R"("id":"","created_at":"","agent":"","endpoint":"","requested_model":"","route_id":"","route_strategy":"",)"
    R"("route_preference":"","provider_name":"","model_name":"","model_id":"","source":"","reason":"",)"
    R"("streaming":false,"status":"","status_code":0,"duration_ms":0,"first_byte_ms":null,"input_tokens":null,)"
    R"("output_tokens":null,"cache_read_tokens":0,"cache_write_tokens":0,"estimated_cost":null,"error":""})";

TEST(RequestLogRecord, EmptyLogWritesAllThirtyOneKeysInOrder) {
  EXPECT_EQ(serialize_request_log(RequestLog{}), kEmptyLogText);
  // No key and no array position is required of a request log, so an empty object and an empty
  // array both read as the default record.
  for (const char* text : {"{}", "[]", " [ ] "}) {
    auto r = parse_request_log(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message;
    EXPECT_EQ(*r, RequestLog{}) << text;
    EXPECT_EQ(r->status, "");
  }
}

// Reading is lenient about what is left out and strict about what is present. A log may lack keys
// or stop early as an array, but an attempt needs all four of its values in either form. Null is
// accepted only where a value is optional: first_byte_ms takes it, while status_code, error and
// attempts do not.
TEST(RequestLogRecord, ReadingErrors) {
  // Columns count from 1 and mostly point at the last character of the offending value: in
  // {"status_code":65536} the number fills columns 16 to 20, so the error says 20. A missing field
  // or a short array is reported at the closing bracket, as with column 54 for the attempt without
  // a duration. In the array of 32, column 104 is the comma after the thirty-first value, where
  // the record is already complete.
  const ErrorCase cases[] = {
      {"id twice", R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 15"},
      {"first_byte_ms null", R"({"first_byte_ms":null})", "ok"},
      {"attempts null", R"({"attempts":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {"error null", R"({"error":null})", "invalid type: null, expected a string at line 1 column 13"},
      {"status_code null", R"({"status_code":null})", "invalid type: null, expected u16 at line 1 column 19"},
      {"status_code 65535", R"({"status_code":65535})", "ok"},
      {"status_code 65536", R"({"status_code":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 20"},
      {"status_code -1", R"({"status_code":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 17"},
      {"status_code 200.0", R"({"status_code":200.0})",
       "invalid type: floating point `200.0`, expected u16 at line 1 column 20"},
      {"estimated_cost integer", R"({"estimated_cost":3})", "ok"},
      {"attempt without duration", R"({"attempts":[{"provider":"p","model":"m","status":200}]})",
       "missing field `duration_ms` at line 1 column 54"},
      {"attempt array of three", R"({"attempts":[["p","m",200]]})",
       "invalid length 3, expected struct Attempt with 4 elements at line 1 column 26"},
      {"attempt status above u16", R"({"attempts":[["p","m",70000,1]]})",
       "invalid value: integer `70000`, expected u16 at line 1 column 27"},
      {"array prefix", R"(["m","fp",12,true,null,5])", "ok"},
      {"array of 32",
       R"(["","",0,false,null,0,[],"","","","","","","","","","","","","",false,"",0,0,null,null,)"
       R"(null,0,0,null,"",1])",
       "trailing characters at line 1 column 104"},
      {"text after", R"({} {})", "trailing characters at line 1 column 4"},
      {"not a record", R"("log")", "invalid type: string \"log\", expected struct RequestLog at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<RequestLog>(c.text), c.error) << c.label;
}

// Gives nearly all fields a value other than the default, so a field lost or swapped on the way
// through text or value form shows up as an inequality.
RequestLog full_log() {
  RequestLog log;
  log.performance_model_id = "m";
  log.performance_fingerprint = R"(["p","up","https://x","",""])";
  log.performance_context_tokens = 1234;
  log.performance_requires_vision = true;
  log.first_content_ms = 42;
  log.upstream_duration_ms = 900;
  log.attempts = {Attempt{"P", "up", 502, 10}, Attempt{"P", "up", 200, 20}};
  log.id = "3f2b8c1e-9d4a-4e7b-8f01-2a3b4c5d6e7f";
  log.created_at = "2026-03-01T08:15:30.123456700+00:00";
  log.agent = "Codex";
  log.endpoint = "chat/completions";
  log.requested_model = "velmora/r";
  log.route_id = "r";
  log.route_strategy = "zun";
  log.route_preference = "balanced";
  log.provider_name = "P";
  log.model_name = "M";
  log.model_id = "up";
  log.source = "zun";
  // Holds a tab, quotes, a backslash and the DEL character, which must all come back unchanged.
  // The escape \t ends before "here".
  log.reason = "tab\there \"quoted\" \\ \x7f";
  log.streaming = true;
  log.status = "success";
  log.status_code = 200;
  log.duration_ms = 1000;
  log.first_byte_ms = 100;
  log.input_tokens = 1000;
  log.output_tokens = 200;
  log.cache_read_tokens = 10;
  log.cache_write_tokens = 0;
  log.estimated_cost = 0.0123;
  log.error = "";
  return log;
}

TEST(RequestLogRecord, RoundTripAndValueForm) {
  RequestLog log = full_log();
  auto back = parse_request_log(serialize_request_log(log));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, log);

  nlohmann::json v = request_log_to_value(log);
  // The size is checked before the lookups because operator[] on a non-const json object inserts a
  // key it does not find.
  EXPECT_EQ(v.size(), 31u);
  EXPECT_EQ(v["estimated_cost"], 0.0123);
  EXPECT_EQ(v["attempts"][0], attempt_to_value(log.attempts[0]));
  // nlohmann::json sorts object keys by default, so the value form puts duration_ms first, unlike
  // the array form, which starts with the provider.
  EXPECT_EQ(v["attempts"][0].dump(), R"({"duration_ms":10,"model":"up","provider":"P","status":502})");
  // The library stores signed and unsigned integers as different types, so the kind of number is
  // checked as well as its value.
  EXPECT_TRUE(v["status_code"].is_number_unsigned());
  auto from_value = json::from_value<RequestLog>(v);
  ASSERT_TRUE(from_value.ok()) << from_value.error().message;
  EXPECT_EQ(*from_value, log);
}

// JSON has no NaN or infinity. The cost is optional, so null can stand for it, but the round trip
// is not exact: a non-finite cost comes back as no cost.
TEST(RequestLogRecord, NonFiniteCostIsWrittenAsNullAndReadsBackAsNone) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    RequestLog log;
    log.estimated_cost = bad;
    std::string text = serialize_request_log(log);
    EXPECT_NE(text.find(R"("estimated_cost":null)"), std::string::npos);
    auto back = parse_request_log(text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->estimated_cost, std::nullopt);
    EXPECT_TRUE(request_log_to_value(log)["estimated_cost"].is_null());
  }
}

// Written exactly as the serialiser writes it, in key order and without spaces, so the same text
// serves as input and as expected output. Both 1.5 and -0.5 are exact in binary.
constexpr const char* kEventText =
    R"({"id":"e","created_at":"2026-03-01T08:15:30+00:00","endpoint":"messages","provider_name":"P",)"
    R"("model_name":"M","reason":"r","source":"auto","estimated_input_tokens":5,"estimated_cost":1.5,)"
    R"("estimated_savings":-0.5,"success":false})";

// Unlike a request log, an event has required fields: an array must hold exactly 11 values, and an
// object without `success` is refused. Only the cost is shown to be optional, either absent or
// null. Savings may be written as an integer, as the 0 below shows, but not as null.
TEST(RouteEventRecord, Reading) {
  const std::string no_cost =
      R"({"id":"e","created_at":"","endpoint":"","provider_name":"","model_name":"",)"
      R"("reason":"","source":"","estimated_input_tokens":0,"estimated_savings":0,"success":true})";
  // The text is 148 characters long, and the missing field is reported at its closing brace.
  const std::string no_success = R"({"id":"e","created_at":"","endpoint":"","provider_name":"","model_name":"",)"
                                 R"("reason":"","source":"","estimated_input_tokens":0,"estimated_savings":0})";
  const ErrorCase cases[] = {
      {"full", kEventText, "ok"},
      {"no estimated_cost", no_cost.c_str(), "ok"},
      {"no success", no_success.c_str(), "missing field `success` at line 1 column 148"},
      {"savings null", R"({"estimated_savings":null})", "invalid type: null, expected f64 at line 1 column 25"},
      {"cost null", R"(["e","","","","","","",0,null,0.0,true])", "ok"},
      {"array of ten", R"(["e","","","","","","",0,null,0.0])",
       "invalid length 10, expected struct RouteEvent with 11 elements at line 1 column 34"},
      {"array of twelve", R"(["e","","","","","","",0,null,0.0,true,1])", "trailing characters at line 1 column 39"},
      {"tokens negative", R"({"estimated_input_tokens":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 28"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<RouteEvent>(c.text), c.error) << c.label;

  auto e = json::parse_text<RouteEvent>(kEventText);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(serialize_route_event(*e), kEventText);
  auto c = json::parse_text<RouteEvent>(no_cost);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->estimated_cost, std::nullopt);
}

// Savings cannot fall back to null the way the cost does, because reading an event refuses null
// there. Writing 0.0 keeps the text readable, at the price of losing the fact that the number was
// not finite.
TEST(RouteEventRecord, NonFiniteSavingsIsWrittenAsZero) {
  RouteEvent e;
  e.estimated_savings = std::numeric_limits<double>::quiet_NaN();
  e.estimated_cost = std::numeric_limits<double>::infinity();
  std::string text = serialize_route_event(e);
  EXPECT_NE(text.find(R"("estimated_cost":null,"estimated_savings":0.0,)"), std::string::npos) << text;
  EXPECT_TRUE(json::parse_text<RouteEvent>(text).ok());
}

// A recorded error is looked at first and its text is kept. It counts as cancelled only if it is
// the disconnect message, the status is 2xx and the body was cut. Next, any status outside 200 to
// 299 is an error. After that a stream is judged by its completion and a plain body by whether it
// was finished.
TEST(RequestOutcome, FirstMatchingRuleSettlesStatusAndError) {
  const std::string disconnected(kClientDisconnectedError);
  const std::string ended_early(kStreamEndedEarlyError);
  struct Case {
    const char* label;
    std::uint16_t status_code;
    std::string error;
    ReplyEnd end;
    const char* status;
    std::string final_error;
  };
  // The three flags of `end` say, going by the rows, whether the body finished, whether it was a
  // stream, and whether the stream's completion was seen. With status 200 and no recorded error,
  // {false, true, true} is a success, as the completion arrived before the client left, while
  // {true, true, false} is an error although the body finished. Status 300 fails even with all
  // three set, because the status is checked before the stream.
  const Case cases[] = {
      {"recorded error, body done", 200, "boom", {true, false, false}, "error", "boom"},
      {"recorded disconnect, 2xx, cut", 200, disconnected, {false, true, false}, "cancelled", disconnected},
      {"recorded disconnect, 5xx, cut", 502, disconnected, {false, true, false}, "error", disconnected},
      {"recorded disconnect, body done", 200, disconnected, {true, true, true}, "error", disconnected},
      {"recorded error beats status",
       500,
       "Invalid JSON request body or content type",
       {true, false, false},
       "error",
       "Invalid JSON request body or content type"},
      {"status 404", 404, "", {true, false, false}, "error", "Request failed (HTTP 404)"},
      {"status 199", 199, "", {true, false, false}, "error", "Request failed (HTTP 199)"},
      {"status 300", 300, "", {true, true, true}, "error", "Request failed (HTTP 300)"},
      {"json body done", 200, "", {true, false, false}, "success", ""},
      {"stream done with completion", 299, "", {true, true, true}, "success", ""},
      {"stream done without completion", 200, "", {true, true, false}, "error", ended_early},
      {"client left after completion", 200, "", {false, true, true}, "success", ""},
      {"client left mid stream", 200, "", {false, true, false}, "cancelled", disconnected},
      {"client left a json body", 201, "", {false, false, false}, "cancelled", disconnected},
  };
  for (const auto& c : cases) {
    RequestLog log;
    // A starting value that no row expects, so a row passes only if settle_outcome sets the status
    // itself.
    log.status = "pending";
    log.status_code = c.status_code;
    log.error = c.error;
    settle_outcome(log, c.end);
    EXPECT_EQ(log.status, c.status) << c.label;
    EXPECT_EQ(log.error, c.final_error) << c.label;
  }
}

// Without cache reads the cost is output tokens times output price plus input tokens times input
// price, divided by a million. Cache reads are part of the input: they move to the cache price and
// are capped at the input count. If a needed price or count is missing, there is no estimate
// rather than a low one.
TEST(RequestCost, PricesPerMillionTokens) {
  // A flag left empty lets the price decide: 3.0 counts as known and 0.0 as unknown. A flag that
  // is set wins over the number, so true with 0.0 means free and false with 15.0 means unknown.
  auto model = [](std::optional<bool> in_known, double in, std::optional<bool> out_known, double out,
                  std::optional<bool> cache_known, double cache) {
    Model m;
    m.input_price_known = in_known;
    m.input_cost_per_million = in;
    m.output_price_known = out_known;
    m.output_cost_per_million = out;
    m.cache_price_known = cache_known;
    m.cache_cost_per_million = cache;
    return m;
  };
  auto tokens = [](std::optional<std::uint64_t> in, std::optional<std::uint64_t> out, std::uint64_t read,
                   std::uint64_t write) {
    RequestLog log;
    log.input_tokens = in;
    log.output_tokens = out;
    log.cache_read_tokens = read;
    log.cache_write_tokens = write;
    return log;
  };
  const Model priced = model(std::nullopt, 3.0, std::nullopt, 15.0, std::nullopt, 0.3);
  struct Case {
    const char* label;
    Model model;
    RequestLog log;
    std::optional<double> cost;
  };
  // With the priced model, 1000 input and 200 output tokens cost (3000 + 3000) / 1e6 = 0.006. If
  // 400 of the input are cache reads, it is (3000 + 1800 + 120) / 1e6 = 0.00492. With 500 reads
  // against 100 input tokens, only 100 are charged, all at the cache price: (150 + 30) / 1e6 =
  // 0.00018. A single cache write removes the estimate, and an unknown cache price matters only
  // when there are reads.
  const Case cases[] = {
      {"plain", priced, tokens(1000, 200, 0, 0), (15.0 * 200 + 3.0 * 1000) / 1e6},
      {"cached part at cache price", priced, tokens(1000, 200, 400, 0), (15.0 * 200 + 3.0 * 600 + 0.3 * 400) / 1e6},
      {"cache reads above input", priced, tokens(100, 10, 500, 0), (15.0 * 10 + 0.3 * 100) / 1e6},
      {"cache writes reported", priced, tokens(1000, 200, 0, 1), std::nullopt},
      {"no input tokens", priced, tokens(std::nullopt, 200, 0, 0), std::nullopt},
      {"no output tokens", priced, tokens(1000, std::nullopt, 0, 0), std::nullopt},
      {"input price unknown", model(std::nullopt, 0.0, std::nullopt, 15.0, std::nullopt, 0.3), tokens(1000, 200, 0, 0),
       std::nullopt},
      {"output flag false", model(std::nullopt, 3.0, false, 15.0, std::nullopt, 0.3), tokens(1000, 200, 0, 0),
       std::nullopt},
      {"free when flagged known", model(true, 0.0, true, 0.0, std::nullopt, 0.0), tokens(1000, 200, 0, 0), 0.0},
      {"cache reads at unknown cache price", model(std::nullopt, 3.0, std::nullopt, 15.0, std::nullopt, 0.0),
       tokens(1000, 200, 400, 0), std::nullopt},
      {"unknown cache price unused without reads", model(std::nullopt, 3.0, std::nullopt, 15.0, false, 9.0),
       tokens(1000, 200, 0, 0), (15.0 * 200 + 3.0 * 1000) / 1e6},
      {"cache flagged free", model(std::nullopt, 3.0, std::nullopt, 15.0, true, 0.0), tokens(1000, 200, 400, 0),
       (15.0 * 200 + 3.0 * 600) / 1e6},
  };
  for (const auto& c : cases) {
    auto cost = estimate_request_cost(c.model, c.log);
    // Must be fatal: the comparison below reads *c.cost, which is only valid if both sides hold a
    // value.
    ASSERT_EQ(cost.has_value(), c.cost.has_value()) << c.label;
    if (cost) {
      // Allows a few units in the last place, since the sum may be added up in another order than
      // in the table.
      EXPECT_DOUBLE_EQ(*cost, *c.cost) << c.label;
    }
  }
}

}  // namespace
}  // namespace velmora::config
