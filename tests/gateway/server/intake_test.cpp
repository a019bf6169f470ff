/*
 * Tests what the gateway settles about a request on arrival: which agent sent it, what the new
 * record holds, whether the body counts as JSON and how it parses. The exact bytes of the
 * gateway's own error replies are pinned here too. The larger tests walk a table of labelled cases
 * with non-fatal checks, so one wrong row does not hide the rest. The tests share no state and can
 * run in any order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/uuid.h"
#include "gateway/body/error_bodies.h"
#include "gateway/server/agent_identity.h"
#include "gateway/server/request_intake.h"
#include "support/run_async_support.h"

namespace velmora::gateway {
namespace {

using nlohmann::json;

// Drains the reply body chunk by chunk, running each asynchronous next() to its result before
// asking for another. A failed read ends the text just as the normal end does, so a body cut short
// shows up as a mismatch in the caller's comparison.
std::string body_text(Response& r) {
  std::string out;
  if (!r.body) return out;
  for (;;) {
    auto item = test_support::run_async(r.body->next());
    // The outer result tells of a read error, the optional inside it of the end of the body. ok()
    // must be asked first, since the optional is reached through the result.
    if (!item.ok() || !item->has_value()) break;
    out += **item;
  }
  return out;
}

struct IdentifyCase {
  const char* label;
  // Holds repeated names in the order given, which the first-occurrence rows rely on.
  http::Headers headers;
  std::string agent;
};

// The rows fix the precedence: x-velmora-agent first, then a placeholder key from authorization,
// x-api-key and x-goog-api-key in that order. A header that is present but unusable passes the
// decision on: "Bearer sk-real" lacks the key prefix, so the x-api-key beside it gives "hermes".
// User agents are matched by a marker found after lower-casing, and where two markers fit, as in
// "claude-codex-bridge", the order of the markers decides.
TEST(IdentifyAgent, FirstApplicableRuleDecides) {
  // Twenty characters over the limit. A named agent is cut to 80, while a placeholder key whose
  // agent part is too long is refused whole, as the Grammar test shows.
  const std::string hundred(100, 'a');
  const std::vector<IdentifyCase> cases = {
      {"named agent cut to 80 characters", {{"x-velmora-agent", hundred}}, std::string(80, 'a')},
      {"named agent of three spaces", {{"x-velmora-agent", "   "}}, "   "},
      {"named agent with tab kept", {{"x-velmora-agent", "a\tb"}}, "a\tb"},
      {"unreadable named agent falls through to the user agent",
       {{"x-velmora-agent", "caf\xc3\xa9"}, {"user-agent", "claude-cli/1.0"}},
       "Claude Code"},
      {"empty named agent falls through", {{"x-velmora-agent", ""}, {"x-api-key", "velmora-local-kimi"}}, "kimi"},
      {"named agent wins over a key",
       {{"authorization", "Bearer velmora-local-codex"}, {"x-velmora-agent", "mine"}},
       "mine"},
      {"first occurrence only", {{"x-velmora-agent", "first"}, {"x-velmora-agent", "second"}}, "first"},
      {"unreadable first occurrence hides the second",
       {{"x-velmora-agent", "\x7f"}, {"x-velmora-agent", "second"}},
       "Unknown agent"},
      {"bearer in mixed case", {{"authorization", "BeArEr velmora-local-codex"}}, "codex"},
      {"two spaces after the scheme", {{"authorization", "Bearer  velmora-local-codex"}}, "Unknown agent"},
      {"another scheme", {{"authorization", "Basic velmora-local-codex"}}, "Unknown agent"},
      {"no space at all", {{"authorization", "velmora-local-codex"}}, "Unknown agent"},
      {"authorization wins over x-api-key",
       {{"x-api-key", "velmora-local-two"}, {"authorization", "bearer velmora-local-one"}},
       "one"},
      {"x-api-key wins over x-goog-api-key",
       {{"x-goog-api-key", "velmora-local-goog"}, {"x-api-key", "velmora-local-key"}},
       "key"},
      {"x-goog-api-key", {{"x-goog-api-key", "velmora-local-gemini_cli"}}, "gemini_cli"},
      {"a failed key falls to the next rule",
       {{"authorization", "Bearer sk-real"}, {"x-api-key", "velmora-local-hermes"}},
       "hermes"},
      {"claude and codex: codex first", {{"user-agent", "claude-codex-bridge"}}, "Codex"},
      {"own debug requests", {{"user-agent", "Velmora/0.1.7"}}, "Velmora"},
      {"user agent is lower-cased", {{"User-Agent", "OpenCode/1.2"}}, "OpenCode"},
      {"opencode before openclaw", {{"user-agent", "openclaw"}}, "OpenClaw"},
      {"omp marker", {{"user-agent", "omp/2"}}, "OMP"},
      {"oh-my-pi marker", {{"user-agent", "oh-my-pi"}}, "OMP"},
      {"grok", {{"user-agent", "grok-cli"}}, "Grok Build"},
      {"aider", {{"user-agent", "Aider v0.5"}}, "Aider"},
      {"unreadable user agent counts as empty", {{"user-agent", "codex\x01"}}, "Unknown agent"},
      {"nothing", {}, "Unknown agent"},
  };
  for (const IdentifyCase& c : cases) EXPECT_EQ(identify_agent(c.headers), c.agent) << c.label;
}

// A key is the 14-byte prefix followed by 1 to 80 characters. Letters, digits, '-' and '_' pass; a
// dot or a space makes the whole key invalid instead of ending the name early.
TEST(PlaceholderKey, Grammar) {
  const std::string prefix = "velmora-local-";
  EXPECT_EQ(placeholder_key_agent(prefix), std::nullopt) << "prefix alone";
  // 14 bytes of prefix and 80 of name make 94, the longest key taken; the next line goes one byte
  // over.
  EXPECT_EQ(placeholder_key_agent(prefix + std::string(80, 'x')), std::string(80, 'x')) << "94 bytes";
  EXPECT_EQ(placeholder_key_agent(prefix + std::string(81, 'x')), std::nullopt) << "95 bytes";
  EXPECT_EQ(placeholder_key_agent(prefix + "a.b"), std::nullopt) << "dot";
  EXPECT_EQ(placeholder_key_agent(prefix + "a b"), std::nullopt) << "space";
  EXPECT_EQ(placeholder_key_agent(prefix + "Az09-_"), "Az09-_");
  EXPECT_EQ(placeholder_key_agent("Velmora-local-codex"), std::nullopt) << "prefix is case-sensitive";
  EXPECT_EQ(placeholder_key_agent(" velmora-local-codex"), std::nullopt) << "no trimming";
}

// Each field is read on its own, and one of the wrong type falls back to its default instead of
// failing the request: an empty model, no streaming, one choice. A body that is not an object gets
// all three defaults.
TEST(BeginRequestRecord, ReadsModelStreamAndChoices) {
  struct Case {
    const char* label;
    json body;
    std::string model;
    bool streaming;
    std::uint64_t choices;
  };
  // A number in a brace literal is stored as a signed integer, whereas json::parse stores 2 as an
  // unsigned one. The row read from text is there so that both kinds are accepted for n.
  const std::vector<Case> cases = {
      {"all present", {{"model", "m"}, {"stream", true}, {"n", 3}}, "m", true, 3},
      {"model not a string", {{"model", 5}}, "", false, 1},
      {"stream as text", {{"stream", "true"}}, "", false, 1},
      {"n zero", {{"n", 0}}, "", false, 1},
      {"n negative", {{"n", -1}}, "", false, 1},
      {"n fractional", {{"n", 2.5}}, "", false, 1},
      {"n as text", {{"n", "2"}}, "", false, 1},
      {"n read from text", json::parse(R"({"n":2})"), "", false, 2},
      {"not an object", json::array({1, 2}), "", false, 1},
  };
  // The inner lambda returns the state by value, so the checks work on a copy and need neither the
  // handle nor its read access afterwards.
  const auto state_of = [](const RecordHandle& r) { return r->read([](const RecordState& s) { return s; }); };
  for (const Case& c : cases) {
    const RecordState r = state_of(begin_request_record("responses", {}, c.body));
    EXPECT_EQ(r.log.requested_model, c.model) << c.label;
    EXPECT_EQ(r.log.streaming, c.streaming) << c.label;
    EXPECT_EQ(r.usage.expected_choices, c.choices) << c.label;
  }
  // The second record serves only to show that two requests get different ids.
  const RecordState a = state_of(begin_request_record("messages", {{"user-agent", "codex"}}, json::object()));
  const RecordState b = state_of(begin_request_record("messages", {}, json::object()));
  EXPECT_TRUE(is_uuid_v4(a.log.id));
  EXPECT_NE(a.log.id, b.log.id);
  // The time carries a numeric UTC offset, not a trailing "Z".
  EXPECT_TRUE(a.log.created_at.ends_with("+00:00")) << a.log.created_at;
  EXPECT_EQ(a.log.endpoint, "messages");
  EXPECT_EQ(a.log.agent, "Codex");
  EXPECT_EQ(a.log.status, "pending");
  EXPECT_EQ(a.log.status_code, 0);
  EXPECT_TRUE(a.log.attempts.empty());
  EXPECT_FALSE(a.log.first_byte_ms.has_value());
  // Both times must be equal, not merely close, so the first attempt counts from the very start of
  // the request.
  EXPECT_EQ(a.usage.request_started, a.usage.attempt_started);
}

// Compares whole serialized texts, so a change of key order or spacing fails as well. Keys stand
// in alphabetical order, as nlohmann's default object type keeps them.
TEST(ErrorBodies, ExactBytes) {
  Response r = proxy_error_reply(503, "x");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(*http::find_header(r.headers, "content-type"), "application/json");
  EXPECT_EQ(body_text(r), R"({"error":{"code":503,"message":"x","type":"velmora_proxy_error"}})");
  // The shape follows the client's API format: messages has an outer "type" and no code, while
  // responses keeps the velmora error type with a textual code where proxy_error_reply puts the
  // number.
  EXPECT_EQ(protocol_error_body(config::ApiFormat::messages, "m").dump(),
            R"({"error":{"message":"m","type":"api_error"},"type":"error"})");
  EXPECT_EQ(protocol_error_body(config::ApiFormat::responses, "m").dump(),
            R"({"error":{"code":"protocol_error","message":"m","type":"velmora_proxy_error"}})");
}

// Letter case and parameters after ';' do not matter. A "+json" suffix counts only with a name
// before it, so "application/+json" is refused, and the match must cover the whole subtype, which
// rules out "application/jsonx".
TEST(JsonBody, ContentTypes) {
  struct Case {
    const char* value;
    bool json;
  };
  const std::vector<Case> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/+json", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"text/plain", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_json_content_type({{"content-type", c.value}}), c.json) << c.value;
  }
  EXPECT_FALSE(is_json_content_type({}));
}

TEST(JsonBody, ParseAndDepthLimit) {
  // The closing brackets inside the string would upset a depth count that did not skip strings.
  JsonBodyRead ok = parse_json_body(R"({"a":[1,{"b":"]]]]"}]})");
  ASSERT_TRUE(std::holds_alternative<json>(ok));

  // Breaks off where a value is due. Only the fixed start of the message is checked, since the
  // parser's own words follow it.
  JsonBodyRead bad = parse_json_body("{\"a\":");
  ASSERT_TRUE(std::holds_alternative<BodyRejection>(bad));
  EXPECT_EQ(std::get<BodyRejection>(bad).status, 400);
  EXPECT_TRUE(std::get<BodyRejection>(bad).message.starts_with("Failed to parse the request body as JSON: "));

  // Exactly 128 levels still pass, so the limit is inclusive.
  const std::string at_limit = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(std::holds_alternative<json>(parse_json_body(at_limit)));
  // The brackets balance, so the text is well formed and depth is the only ground for refusing it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  JsonBodyRead refused = parse_json_body(deep);
  ASSERT_TRUE(std::holds_alternative<BodyRejection>(refused));
  EXPECT_EQ(std::get<BodyRejection>(refused).message,
            "Failed to parse the request body as JSON: JSON nesting is deeper than 128 levels");
  // Brackets inside strings do not count.
  const std::string quoted = "[\"" + std::string(1000, '[') + "\"]";
  EXPECT_TRUE(std::holds_alternative<json>(parse_json_body(quoted)));
}

TEST(JsonBody, ANulEndsNoBody) {
  // Not the first document with the rest ignored: no document at all.
  const std::string two = std::string(R"({"model":"a"})") + '\0' + R"({"model":"b"})";
  JsonBodyRead read = parse_json_body(two);
  // The streamed text is evaluated only when the assertion fails, which is when the variant does
  // hold a json, so the get cannot throw.
  ASSERT_TRUE(std::holds_alternative<BodyRejection>(read)) << std::get<json>(read).dump();
  EXPECT_EQ(std::get<BodyRejection>(read).status, 400);
  // The first document takes 13 bytes, which puts the NUL at column 14.
  EXPECT_EQ(std::get<BodyRejection>(read).message,
            "Failed to parse the request body as JSON: [json.exception.parse_error.101] parse error at line 1, column "
            "14: syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input");
  // Escaped, a NUL is a character like any other.
  JsonBodyRead escaped = parse_json_body(R"({"model":"a\u0000"})");
  ASSERT_TRUE(std::holds_alternative<json>(escaped));
  // The NUL is appended as a character, because a literal converted from a char pointer would end
  // before it.
  EXPECT_EQ(std::get<json>(escaped)["model"], std::string("a") + '\0');
}

}  // namespace
}  // namespace velmora::gateway
