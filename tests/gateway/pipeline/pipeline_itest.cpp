// The forwarding pipeline end to end against the scripted loopback upstream:
// upstream headers and credentials, the body paths, early replies, attempt
// budgets and retries, and session reuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/json/access.h"
#include "common/json/writer.h"
#include "common/timestamp.h"
#include "config/records/app_config_lookup.h"
#include "config/records/performance_fingerprint.h"
#include "gateway/pipeline/pipeline_support.h"
#include "gateway/pipeline/session_map.h"
#include "routing/health/health_registry.h"

namespace velmora::gateway {
namespace {

using namespace pipeline_testing;
using velmora::test_support::head;
using velmora::test_support::MockUpstream;
using velmora::test_support::RecordedRequest;
using velmora::test_support::reply;
using velmora::test_support::Script;
using velmora::test_support::Step;

using Lines = std::vector<std::pair<std::string, std::string>>;

// The headers the gateway chose, in the order the upstream received them.
Lines chosen_headers(const RecordedRequest& request) {
  // These names are lower case because the lookup below lower-cases what the upstream received.
  // Headers outside the set are skipped, so a row lists just its credentials, content types,
  // versions, betas and attribution and needn't follow transport headers.
  static const std::set<std::string> kChosen = {"content-type",      "accept",         "authorization", "x-api-key",
                                                "anthropic-version", "anthropic-beta", "openai-beta",   "user-agent",
                                                "http-referer",      "x-title"};
  Lines out;
  for (const http::Header& h : request.headers) {
    // The lower-cased copy serves the lookup alone. The output keeps the name as it was received,
    // so the openrouter row can demand "HTTP-Referer" and "X-Title" with their capitals.
    std::string lower = h.name;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold for bytes above 127.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Repeated names are kept as separate entries, which is how the messages row can expect
    // anthropic-version twice with two different values.
    if (kChosen.contains(lower)) out.emplace_back(h.name, h.value);
  }
  return out;
}

// Builds the smallest configuration that can serve: provider "p" pointing at the mock and model
// "m" on it, with no routes. The upstream knows the model as "up-m". An empty api_type gives a
// chat completions upstream for the kinds used with it here; "messages" and "responses" select
// those formats instead.
config::AppConfig one_model(const MockUpstream& mock,
                            config::ProviderKind kind = config::ProviderKind::openai_compatible,
                            std::string api_type = "") {
  config::AppConfig cfg;
  cfg.providers = {upstream_provider("p", mock, kind)};
  cfg.models = {upstream_model("m", "p", std::move(api_type))};
  return cfg;
}

// Sends one request per row and compares the target path and the chosen headers with what the mock
// recorded. The endpoint sets the client's format, while kind and api_type set the upstream's, so
// the rows cover both matching and converted formats.
TEST(PipelineHeaders, OrderAndCredentials) {
  struct Row {
    const char* label;
    config::ProviderKind kind;
    std::string api_type;
    std::string endpoint;
    json body;
    std::string target;
    Lines lines;
  } rows[] = {
      {"chat upstream: bearer and same-format betas",
       config::ProviderKind::openai_compatible,
       "",
       "chat/completions",
       {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}},
       "/p/v1/chat/completions",
       {{"content-type", "application/json"},
        {"accept", "application/json"},
        {"authorization", "Bearer sk-test"},
        {"user-agent", "agent/1.0"},
        {"anthropic-version", "2023-01-01"},
        {"openai-beta", "assistants=v2"}}},
      {"messages upstream: x-api-key and the version twice",
       config::ProviderKind::openai_compatible,
       "messages",
       "messages",
       {{"model", "m"}, {"max_tokens", 10}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}},
       "/p/v1/messages",
       {{"content-type", "application/json"},
        {"accept", "text/event-stream"},
        {"anthropic-version", "2023-06-01"},
        {"x-api-key", "sk-test"},
        {"user-agent", "agent/1.0"},
        {"anthropic-version", "2023-01-01"},
        {"openai-beta", "assistants=v2"}}},
      {"ollama: no credential at all",
       config::ProviderKind::ollama,
       "responses",
       "chat/completions",
       {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}},
       "/p/v1/responses",
       {{"content-type", "application/json"}, {"accept", "application/json"}, {"user-agent", "agent/1.0"}}},
      {"openrouter: attribution headers",
       config::ProviderKind::openrouter,
       "",
       "responses",
       {{"model", "m"}, {"input", "hi"}},
       "/p/v1/chat/completions",
       {{"content-type", "application/json"},
        {"accept", "application/json"},
        {"authorization", "Bearer sk-test"},
        {"user-agent", "agent/1.0"},
        {"HTTP-Referer", "https://velmora.app"},
        {"X-Title", "Velmora"}}},
  };
  // The client's own authorization value must not reach the upstream: the rows expect the stored
  // key or no credential. The version and beta headers are expected just in the first two rows,
  // where client and upstream share a format. The ollama row converts chat to responses and the
  // openrouter row responses to chat, and there both are dropped while the user agent stays.
  const http::Headers client = {{"User-Agent", "agent/1.0"},
                                {"anthropic-version", "2023-01-01"},
                                {"openai-beta", "assistants=v2"},
                                {"authorization", "Bearer velmora-local-codex"}};
  for (const Row& row : rows) {
    MockUpstream mock;
    // The outcome of the send is ignored, so the reply can be a bare 500. A directly named model
    // gets one attempt, so this failure still leaves exactly one recorded request.
    mock.set_script(reply(500, json_type(), "{}"));
    PipelineRig rig(one_model(mock, row.kind, row.api_type));
    // The key is stored for the ollama row as well, so its missing credential follows from the
    // provider kind and not from an empty key store.
    rig.keys["provider:p"] = "sk-test";
    rig.send(row.endpoint, row.body, client);
    // This has to be an ASSERT: the next line indexes the first recorded request, which doesn't
    // exist if the gateway answered by itself.
    ASSERT_EQ(mock.request_count(), 1u) << row.label;
    const RecordedRequest seen = mock.requests()[0];
    EXPECT_EQ(seen.target, row.target) << row.label;
    // Comparing whole vectors checks order, spelling and repetition at once. A chosen header that
    // is added, lost or moved fails the row.
    EXPECT_EQ(chosen_headers(seen), row.lines) << row.label;
  }
}

TEST(PipelineHeaders, StreamingChatUpstreamAlwaysAsksForUsage) {
  // One client turns usage off and the other sends null where an object belongs. In both cases the
  // upstream must get an object with include_usage true, so the gateway can't merely fill in a
  // missing member.
  for (json options : {json{{"include_usage", false}}, json(nullptr)}) {
    MockUpstream mock;
    mock.set_script(sse_reply("data: [DONE]\n\n"));
    PipelineRig rig(one_model(mock));
    rig.keys["provider:p"] = "k";
    json body = chat_request(true, "m");
    body["stream_options"] = options;
    rig.send("chat/completions", body);
    ASSERT_EQ(mock.request_count(), 1u);
    const json sent = json::parse(mock.requests()[0].body);
    EXPECT_EQ(sent["stream_options"]["include_usage"], true) << options.dump();
    // The client asked for "m". The body that goes out carries the model's upstream name, even
    // though the formats match and no conversion is needed.
    EXPECT_EQ(sent["model"], "up-m");
  }
}

// Each row picks a body path through three inputs: api_type against endpoint decides between
// passing on and converting, the request's stream flag decides between whole and streamed, and the
// scripted reply decides between success and error. The loop checks what the rows have in common,
// and the row's own check looks at the body.
TEST(PipelineBodyPaths, Table) {
  // The chat stream is both the scripted reply and the expected body of the pass-through row, so
  // its check captures a copy of the string.
  const std::string chat_sse = fixture("upstream/chat-completions/stream-text.sse");
  const std::string messages_sse = fixture("upstream/messages/stream-text-ping.sse");
  const std::string messages_reply = fixture("upstream/messages/reply-parallel-tool-use.json");
  struct Row {
    const char* label;
    std::string api_type;  // of the model
    std::string endpoint;
    json body;
    Script script;
    int status;
    std::string content_type;
    // Checks on the reply body.
    std::function<void(const Outcome&)> check;
  } rows[] = {
      {"same format JSON is re-written with sorted members", "", "chat/completions", chat_request(false, "m"),
       reply(200, json_type(), R"({"z":1,"id":"c1","choices":[]})"), 200, "application/json",
       [](const Outcome& o) { EXPECT_EQ(o.body, R"({"choices":[],"id":"c1","z":1})"); }},
      {"same format JSON error member sets the status", "", "chat/completions", chat_request(false, "m"),
       reply(200, json_type(), R"({"error":{"code":429,"message":"slow down"}})"), 429, "application/json",
       [](const Outcome& o) { EXPECT_EQ(o.body, R"({"error":{"code":429,"message":"slow down"}})"); }},
      {"same format JSON error code as text gives 502", "", "chat/completions", chat_request(false, "m"),
       reply(200, json_type(), R"({"error":{"code":"429"}})"), 502, "application/json", [](const Outcome&) {}},
      {"same format JSON null error keeps 200", "", "chat/completions", chat_request(false, "m"),
       reply(200, json_type(), R"({"error":null,"id":"x"})"), 200, "application/json",
       [](const Outcome& o) { EXPECT_EQ(o.body, R"({"error":null,"id":"x"})"); }},
      {"same format invalid JSON", "", "chat/completions", chat_request(false, "m"),
       reply(200, json_type(), "not json"), 502, "application/json",
       [](const Outcome& o) {
         // The same-format path uses one message for bad JSON and for a body that timed out. The
         // converting path has a shorter text of its own, checked in the last row.
         EXPECT_EQ(o.body_json()["error"]["message"], "Upstream returned invalid JSON or the response body timed out");
       }},
      {"same format stream passes through byte for byte", "", "chat/completions", chat_request(true, "m"),
       sse_reply(chat_sse), 200, "text/event-stream", [chat_sse](const Outcome& o) { EXPECT_EQ(o.body, chat_sse); }},
      {"same format error passes through", "", "chat/completions", chat_request(false, "m"),
       reply(400, {{"Content-Type", "text/plain"}}, "bad request"), 400, "text/plain",
       [](const Outcome& o) { EXPECT_EQ(o.body, "bad request"); }},
      {"error conversion of a body that is not JSON", "", "responses", json{{"model", "m"}, {"input", "hi"}},
       reply(400, {{"Content-Type", "text/plain"}}, "no"), 400, "application/json",
       [](const Outcome& o) {
         // The body "no" holds no JSON error to take a message from, so the client gets a fixed
         // text and code while the upstream's status 400 is kept. The row after this one has a
         // readable error, and there the upstream's message survives the conversion.
         EXPECT_EQ(o.body_json()["error"]["message"], "Upstream rejected the converted request");
         EXPECT_EQ(o.body_json()["error"]["code"], "protocol_error");
       }},
      {"error conversion keeps the upstream message", "messages", "chat/completions", chat_request(false, "m"),
       reply(429, json_type(), R"({"type":"error","error":{"type":"rate_limit_error","message":"Too many"}})"), 429,
       "application/json", [](const Outcome& o) { EXPECT_EQ(o.body_json()["error"]["message"], "Too many"); }},
      {"stream conversion from messages to chat", "messages", "chat/completions", chat_request(true, "m"),
       sse_reply(messages_sse, {{"Content-Type", "text/event-stream; charset=utf-8"}}), 200, "text/event-stream",
       [](const Outcome& o) {
         // The quotes inside the next two search strings matter: "Hello" and " there" must each
         // arrive as a complete JSON string, so the text pieces of the messages stream stay
         // separate instead of being joined.
         EXPECT_NE(o.body.find("chat.completion.chunk"), std::string::npos);
         EXPECT_NE(o.body.find("\"Hello\""), std::string::npos);
         EXPECT_NE(o.body.find("\" there\""), std::string::npos);
         // A messages stream has no [DONE] line, which belongs to the chat format, so the
         // conversion has to add it and nothing may follow it. The upstream's charset parameter is
         // accepted, yet the client's content type is expected without it.
         EXPECT_TRUE(o.body.ends_with("data: [DONE]\n\n")) << o.body;
         EXPECT_EQ(*o.header("cache-control"), "no-cache");
       }},
      {"stream conversion refuses a JSON answer", "messages", "chat/completions", chat_request(true, "m"),
       reply(200, json_type(), "{}"), 502, "application/json",
       [](const Outcome& o) {
         // The upstream answered 200, but not with the stream the client asked for. Nothing has
         // been sent to the client yet, so the gateway can still answer with a 502 and a JSON
         // error.
         EXPECT_EQ(o.body_json()["error"]["message"], "Upstream did not return the requested event stream");
       }},
      {"stream conversion refuses another letter case", "messages", "chat/completions", chat_request(true, "m"),
       sse_reply(messages_sse, {{"Content-Type", "Text/Event-Stream"}}), 502, "application/json",
       [](const Outcome&) {}},
      {"whole conversion from messages to chat", "messages", "chat/completions", chat_request(false, "m"),
       reply(200, json_type(), messages_reply), 200, "application/json",
       [](const Outcome& o) {
         const json j = o.body_json();
         EXPECT_EQ(j["object"], "chat.completion");
         // The finish reason has to be the chat format's word for a turn that ends in tool use,
         // and the four calls must sit together in the one message of the first choice.
         EXPECT_EQ(j["choices"][0]["finish_reason"], "tool_calls");
         EXPECT_EQ(j["choices"][0]["message"]["tool_calls"].size(), 4u);
       }},
      {"whole conversion of invalid JSON", "messages", "chat/completions", chat_request(false, "m"),
       reply(200, json_type(), "{"), 502, "application/json",
       [](const Outcome& o) {
         EXPECT_EQ(o.body_json()["error"]["message"], "Upstream returned invalid JSON");
         EXPECT_EQ(o.body_json()["error"]["code"], "protocol_error");
       }},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.label);
    MockUpstream mock;
    mock.set_script(row.script);
    PipelineRig rig(one_model(mock, config::ProviderKind::openai_compatible, row.api_type));
    rig.keys["provider:p"] = "k";
    // The rig returns the complete reply, so streamed rows can be compared as one string just like
    // the JSON rows.
    const Outcome out = rig.send(row.endpoint, row.body);
    EXPECT_EQ(out.status, row.status);
    // Stops the row before the next line dereferences the pointer, which is null when the header
    // is absent.
    ASSERT_NE(out.header("content-type"), nullptr);
    EXPECT_EQ(*out.header("content-type"), row.content_type);
    // A streamed reply sends its status before its body, so a 200 alone would not reveal a body
    // that broke off halfway. This catches that case.
    EXPECT_FALSE(out.body_error.has_value());
    row.check(out);
    // The error rows must also end after one upstream request: a 429 or an unusable body from a
    // directly named model is answered and not tried again.
    EXPECT_EQ(mock.request_count(), 1u);
  }
}

// A same-format JSON reply: the client gets the parsed value's compact text and
// the log the usage, error and outcome the body holds, whichever path the text
// takes through the compact writer (tokens, or the tree for a repeated key).
TEST(PipelineSameFormatJson, LogsWhatTheReplyHolds) {
  // The rows with api_type "messages" send this body to the messages endpoint, so client and
  // upstream share a format there too. The max_tokens member is mandatory in that format.
  const json messages_request = {
      {"model", "m"}, {"max_tokens", 10}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  struct Row {
    const char* label;
    std::string api_type;  // of the model; the client's format too
    std::string body;
    int status;
    // No value means that the log holds no count, which differs from a count of zero. The error
    // row has prompt_tokens 1 and no completion_tokens, so it expects 1 and no value. In the
    // huge-number row 18446744073709551615 just fits 64 bits, while the output count is one larger
    // and is dropped, not clamped.
    std::optional<std::uint64_t> input, output;
    // Formats count the cache differently. A messages reply reports it beside the input, so 9 + 2
    // read + 1 written is logged as 12. A chat reply's prompt_tokens of 12 already contains the 4
    // cached tokens, so the input stays 12.
    std::uint64_t cache_read = 0, cache_write = 0;
    // The defaults of the last three fields let a row stop after its output count. Just the row
    // with an error member expects text here.
    std::string error = {};
  } rows[] = {
      {"compact chat reply", "", chat_reply(), 200, 3, 1},
      {"pretty chat reply with cached tokens", "",
       "{\n  \"id\": \"c1\",\n  \"choices\": [\n    {\"index\": 0, \"finish_reason\": \"stop\",\n"
       "     \"message\": {\"role\": \"assistant\", \"content\": \"a\\u00e9\\n\"}}\n  ],\n"
       "  \"usage\": {\"prompt_tokens\": 12, \"completion_tokens\": 5, \"total_tokens\": 17,\n"
       "    \"prompt_tokens_details\": {\"cached_tokens\": 4}}\n}\n",
       200, 12, 5, 4},
      {"messages reply counts its cache in the input", "messages",
       R"({"type":"message","role":"assistant","content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn",)"
       R"("usage":{"input_tokens":9,"output_tokens":3,"cache_read_input_tokens":2,"cache_creation_input_tokens":1}})",
       200, 12, 3, 2, 1},
      {"an escaped usage key", "", R"({"\u0075sage":{"prompt_tokens":7,"completion_tokens":2},"id":"x"})", 200, 7, 2},
      {"an error member", "", R"({"error":{"code":429,"message":"slow"},"usage":{"prompt_tokens":1}})", 429, 1,
       std::nullopt, 0, 0, "Upstream returned an API error"},
      {"a repeated usage keeps the later one", "",
       R"({"usage":{"prompt_tokens":1,"completion_tokens":1},"id":"r","usage":{"prompt_tokens":5,"completion_tokens":2}})",
       200, 5, 2},
      {"huge numbers beside the usage", "",
       R"({"created":123456789012345678901234,"n":-1.5e300,"usage":{"prompt_tokens":18446744073709551615,)"
       R"("completion_tokens":18446744073709551616}})",
       200, 18446744073709551615u, std::nullopt},
      // A NUL ends no JSON text: what follows it is not ignored.
      {"a NUL byte after the reply", "", chat_reply() + std::string("\0trailing", 9), 502, std::nullopt, std::nullopt},
      {"truncated", "", chat_reply().substr(0, 120), 502, std::nullopt, std::nullopt},
      {"not JSON", "", "<html>busy</html>", 502, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    MockUpstream mock;
    mock.set_script(reply(200, json_type(), row.body));
    PipelineRig rig(one_model(mock, config::ProviderKind::openai_compatible, row.api_type));
    rig.keys["provider:p"] = "k";
    // An empty api_type means a chat upstream, so the chat endpoint is used; otherwise the
    // messages endpoint is. Choosing the matching one keeps the request on the same-format path.
    const Outcome out = row.api_type.empty() ? rig.send("chat/completions", chat_request(false, "m"))
                                             : rig.send("messages", messages_request);
    EXPECT_EQ(out.status, row.status);
    // In this table 502 marks exactly the rows whose body is not one valid JSON document. The 429
    // row is valid JSON, so its body is compared like those of the successful rows.
    if (row.status != 502) {
      const Result<json> parsed = translation::parse_json_document(row.body);
      ASSERT_TRUE(parsed.ok());
      // The expected text is derived from the row's body by parsing it into a tree and writing
      // that compactly. A reply written from tokens must therefore match the tree's output in
      // member order, number text and escapes.
      EXPECT_EQ(out.body, velmora::json::compact_json(*parsed));
    } else {
      EXPECT_EQ(out.body_json()["error"]["message"], "Upstream returned invalid JSON or the response body timed out");
    }
    const config::RequestLog log = rig.last_log();
    // The 502 rows expect no counts, zero cache tokens and an empty error, so nothing read from a
    // body before it proved invalid may remain in the log.
    EXPECT_EQ(log.input_tokens, row.input);
    EXPECT_EQ(log.output_tokens, row.output);
    EXPECT_EQ(log.cache_read_tokens, row.cache_read);
    EXPECT_EQ(log.cache_write_tokens, row.cache_write);
    EXPECT_EQ(log.error, row.error);
  }
}

TEST(PipelineReplyHeaders, ModelAndSourceAfterUpstreamHeaders) {
  MockUpstream mock;
  // The three headers meet different fates: the content type and x-request-id reach the client,
  // while set-cookie is dropped.
  mock.set_script(reply(200, {{"Content-Type", "application/json"}, {"x-request-id", "rq-1"}, {"set-cookie", "a=b"}},
                        chat_reply()));
  PipelineRig rig(one_model(mock));
  rig.keys["provider:p"] = "k";
  const Outcome out = rig.send("chat/completions", chat_request(false, "m"));
  ASSERT_EQ(out.status, 200);
  const http::Headers expected = {{"content-type", "application/json"},
                                  {"x-request-id", "rq-1"},
                                  {"x-velmora-model", "up-m"},
                                  {"x-velmora-route-source", "local"}};
  // The full list is compared, so any further upstream header that slips through fails here, as
  // does a gateway header placed before the upstream's.
  EXPECT_EQ(out.headers, expected);
  // One routing event for the answer.
  EXPECT_EQ(rig.sink->config().events.size(), 1u);
  EXPECT_TRUE(rig.sink->config().events[0].success);
}

// In these rows the gateway answers by itself. The mock is scripted to succeed, so a request that
// got through would show up both as a status of 200 and in the request count.
TEST(PipelineEarlyReplies, Table) {
  struct Row {
    const char* label;
    // No value leaves the key store empty for "provider:p", which is not the same as storing an
    // empty key.
    std::optional<std::string> key;
    http::Headers headers;
    json body;
    std::string api_type;  // of the one model
    int status;
    // Compared as a prefix, because some messages go on with details: the last row's text, for
    // instance, ends in a space that more words can follow.
    std::string message;  // the start of the error message
  } rows[] = {
      {"no key stored",
       std::nullopt,
       {},
       chat_request(false, "m"),
       "",
       428,
       "Provider p requires an API key. Add it in Velmora \xE2\x86\x92 Providers."},
      {"key with CR LF is never sent",
       std::string("sk\r\nx-evil: 1"),
       {},
       chat_request(false, "m"),
       "",
       502,
       "Could not reach Provider p: invalid header value"},
      {"unknown model",
       std::string("k"),
       {},
       chat_request(false, "nope"),
       "",
       422,
       "Unknown model: nope. Use a configured model or an velmora/ route ID."},
      {"agent without a catalogue",
       std::string("k"),
       {{"x-velmora-agent", "codex"}},
       chat_request(false, "m"),
       "",
       422,
       "Model is not in this agent's selected model list"},
      {"empty binding header",
       std::string("k"),
       {{"x-velmora-binding", ""}},
       chat_request(false, "m"),
       "",
       422,
       "Route is unavailable: "},
      {"no model can take the request",
       std::string("k"),
       {},
       json{{"model", "m"}, {"n", 3}},
       "messages",
       422,
       "No candidate supports this request. "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    MockUpstream mock;
    mock.set_script(reply(200, json_type(), chat_reply()));
    PipelineRig rig(one_model(mock, config::ProviderKind::openai_compatible, row.api_type));
    if (row.key) rig.keys["provider:p"] = *row.key;
    const Outcome out = rig.send("chat/completions", row.body, row.headers);
    EXPECT_EQ(out.status, row.status);
    const std::string message = out.body_json()["error"]["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with(row.message)) << message;
    EXPECT_EQ(out.body_json()["error"]["type"], "velmora_proxy_error");
    // This holds for the row with line breaks in its key too. Its 502 reads like a failed
    // connection, but the header value is rejected before a request goes out; sent as it is, the
    // key would have become two header lines.
    EXPECT_EQ(mock.request_count(), 0u);
  }
}

TEST(PipelineEarlyReplies, TransportFailureAndTimeout) {
  std::string closed_base;
  {
    // The mock exists just inside this block. Its address is copied out and outlives it, so the
    // later connection attempt finds no server there.
    MockUpstream gone;
    closed_base = gone.url("/p");
  }
  config::AppConfig cfg;
  cfg.providers = {routing::test_support::provider("p")};
  // The error text names the provider by its name and not by its id, so it is set here to make the
  // expected message predictable.
  cfg.providers[0].name = "Provider p";
  cfg.providers[0].base_url = closed_base;
  cfg.models = {upstream_model("m", "p")};
  PipelineRig rig(cfg);
  rig.keys["provider:p"] = "k";
  const Outcome refused = rig.send("chat/completions", chat_request(false, "m"));
  EXPECT_EQ(refused.status, 502);
  // Only the start is fixed; what follows is the reason for the failed connection, which can
  // differ between platforms.
  EXPECT_TRUE(refused.body_json()["error"]["message"].get<std::string>().starts_with("Could not reach Provider p: "));

  MockUpstream hanging;
  // The mock accepts the request and then stays silent, so the response timeout is what ends the
  // wait. That gives 504, where the refused connection above gives 502.
  hanging.set_script({Step::hang()});
  PipelineRig slow(one_model(hanging));
  slow.keys["provider:p"] = "k";
  // One second keeps the test short. The change is made before the first send, so that request
  // already runs under it.
  slow.change_config([](config::AppConfig& c) { c.gateway.response_timeout_seconds = 1; });
  const Outcome timed_out = slow.send("chat/completions", chat_request(false, "m"));
  EXPECT_EQ(timed_out.status, 504);
  EXPECT_EQ(timed_out.body_json()["error"]["message"], "Upstream response timed out");
  EXPECT_TRUE(slow.sink->config().events.empty()) << "no routing event without an answer";
}

// Opens the circuit of `model` with a 429 (its cooldown then lasts 30 s).
void open_circuit(const GatewayState& state, const std::string& model) {
  // Follows the same two steps as a real attempt: take a permit, then hand it in with the result.
  // The permit is moved into the second call and can't be used again. ASSERT_TRUE needs a function
  // returning void and leaves this helper alone, so the calling test continues after a failure
  // here.
  auto permit = routing::acquire_attempt_permit(state.health, model);
  ASSERT_TRUE(permit);
  routing::record_attempt_result(std::move(*permit), 429, std::nullopt, routing::CircuitSettings{});
}

TEST(PipelineEarlyReplies, CoolingModels) {
  MockUpstream mock;
  mock.set_script(reply(200, json_type(), chat_reply()));
  config::AppConfig cfg = one_model(mock);
  // The second model separates the two refusals. While "other" can still serve, naming "m" reports
  // on that request's candidates; once both are cooling, the message speaks of all models.
  cfg.models.push_back(upstream_model("other", "p"));
  PipelineRig rig(cfg);
  rig.keys["provider:p"] = "k";
  // This first request shows that the log normally carries the model's name, so the empty names
  // further down can be put down to the open circuit.
  ASSERT_EQ(rig.send("chat/completions", chat_request(false, "m")).status, 200);
  EXPECT_EQ(rig.last_log().model_name, upstream_model("m", "p").name);
  open_circuit(rig.state, "m");
  const Outcome direct = rig.send("chat/completions", chat_request(false, "m"));
  EXPECT_EQ(direct.status, 503);
  EXPECT_EQ(direct.body_json()["error"]["message"],
            "All candidates for this route are cooling down or already attempted. Retry shortly.");
  EXPECT_EQ(*direct.header("retry-after"), "5");
  // The body's model resolves to the cooling model: its names are logged only
  // for a model that may still be tried.
  EXPECT_EQ(rig.last_log().model_name, "");
  EXPECT_EQ(rig.last_log().provider_name, "");
  open_circuit(rig.state, "other");
  const Outcome all = rig.send("chat/completions", chat_request(false, "m"));
  EXPECT_EQ(all.status, 503);
  EXPECT_EQ(all.body_json()["error"]["message"],
            "All candidate models are cooling down or unavailable. Retry shortly.");
  EXPECT_EQ(*all.header("retry-after"), "5");
  // The one request is the successful first send. Neither refusal may touch the upstream.
  EXPECT_EQ(mock.request_count(), 1u);
}

// A direct name whose model has lost its provider: that model drops out of
// the matching step without a refusal and selection then looks among the
// other models, one of which serves under that name as its upstream id.
TEST(PipelineEarlyReplies, DirectModelWithoutItsProvider) {
  MockUpstream mock;
  mock.set_script(reply(200, json_type(), chat_reply()));
  config::AppConfig cfg = one_model(mock);
  // The provider id matches nothing in the configuration, so the model exists but has nowhere to
  // send a request.
  cfg.models.push_back(upstream_model("gone", "no-such-provider"));
  PipelineRig orphaned(cfg);
  orphaned.keys["provider:p"] = "k";
  const Outcome unknown = orphaned.send("chat/completions", chat_request(false, "velmora/model/gone"));
  EXPECT_EQ(unknown.status, 422);
  EXPECT_EQ(unknown.body_json()["error"]["message"],
            "Unknown model: velmora/model/gone. Use a configured model or an velmora/ route ID.");
  // The mock is shared by both rigs, so this zero is also the starting point for the count of
  // exactly one below.
  EXPECT_EQ(mock.request_count(), 0u);

  config::Model heir = upstream_model("heir", "p");
  // The new model has its own id, "heir", but the upstream name "gone", so the requested name can
  // match it by upstream id alone.
  heir.model_id = "gone";
  cfg.models.push_back(heir);
  PipelineRig served(cfg);
  served.keys["provider:p"] = "k";
  const Outcome out = served.send("chat/completions", chat_request(false, "velmora/model/gone"));
  EXPECT_EQ(out.status, 200);
  ASSERT_EQ(mock.request_count(), 1u);
  EXPECT_EQ(json::parse(mock.requests()[0].body)["model"], "gone");
  // The upstream name is "gone" for this request whatever happened, so the logged display name is
  // what proves that the heir served it.
  EXPECT_EQ(served.last_log().model_name, "Model heir");
}

// Three providers a, b, c on one upstream, one model each, and a round_robin
// route "rr" over them.
config::AppConfig three_way(const MockUpstream& mock, std::uint64_t max_attempts = 4) {
  config::AppConfig cfg;
  // Provider and model share a letter: model "a" sits on provider "a" and is "up-a" upstream. All
  // three providers use the same mock and differ by the first part of the path, so one handler can
  // answer for them separately.
  for (std::string id : {"a", "b", "c"}) {
    cfg.providers.push_back(upstream_provider(id, mock));
    cfg.models.push_back(upstream_model(id, id));
  }
  cfg.routes = {routing::test_support::make_route("rr", "round_robin", {"a", "b", "c"})};
  // The default of 4 is more than the three members, so in tests that keep it the members run out
  // before the attempts do.
  cfg.gateway.max_attempts = max_attempts;
  return cfg;
}

// Answers per provider path with the given statuses (200 with a chat reply).
void answer_by_provider(MockUpstream& mock, std::map<std::string, int> statuses) {
  // The map is captured by value because the handler runs long after this call has returned.
  // Calling the helper again swaps the answers in the middle of a test.
  mock.set_handler([statuses](const RecordedRequest& r) {
    // The target starts with the provider id, as in "/a/v1/chat/completions", and the character at
    // index 1 is "a". This works for one-letter provider ids only.
    const std::string provider = r.target.substr(1, 1);
    const auto it = statuses.find(provider);
    const int status = it == statuses.end() ? 200 : it->second;
    // A successful reply carries the provider's letter as its message text, which served_by reads
    // back to tell who answered.
    return reply(status, json_type(), status == 200 ? chat_reply(provider) : R"({"error":{"message":"no"}})");
  });
}

std::vector<std::string> attempt_models(const config::RequestLog& log) {
  std::vector<std::string> out;
  // Gives entries such as "up-a:429" in the order of the attempts, so one comparison covers the
  // models tried, their order and their statuses.
  for (const config::Attempt& a : log.attempts) out.push_back(a.model + ":" + std::to_string(a.status));
  return out;
}

TEST(PipelineRetries, Table) {
  struct Row {
    const char* label;
    std::uint64_t max_attempts;
    std::map<std::string, int> statuses;
    std::vector<std::string> cooling;  // circuits opened before the request
    int status;
    std::vector<std::string> attempts;
    // Counts failures after which the gateway went on to try again. With 2 attempts, a's 500
    // counts and c's, the last, does not. With three 503s, b's is the last member's and adds
    // nothing, so 2. With b and c cooling, a's failure still counts, because the gateway looked
    // for another model and found none.
    std::size_t failure_samples;
  } rows[] = {
      // Each pick advances the route's counter: the second attempt takes
      // counter 1 over [b, c], so c; the third counter 2 over [b].
      {"429 is retried on another member", 4, {{"a", 429}}, {}, 200, {"up-a:429", "up-c:200"}, 1},
      {"401 and 500 are retried too", 4, {{"a", 401}, {"c", 500}}, {}, 200, {"up-a:401", "up-c:500", "up-b:200"}, 2},
      {"400 is answered at once", 4, {{"a", 400}}, {}, 400, {"up-a:400"}, 0},
      {"404 is answered at once", 4, {{"a", 404}}, {}, 404, {"up-a:404"}, 0},
      {"the last attempt's 503 is answered",
       4,
       {{"a", 503}, {"b", 503}, {"c", 503}},
       {},
       503,
       {"up-a:503", "up-c:503", "up-b:503"},
       2},
      {"max attempts 2 of 3 members", 2, {{"a", 500}, {"c", 500}}, {}, 500, {"up-a:500", "up-c:500"}, 1},
      {"no model left: the earlier failure is answered", 4, {{"a", 500}}, {"b", "c"}, 500, {"up-a:500"}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    MockUpstream mock;
    answer_by_provider(mock, row.statuses);
    PipelineRig rig(three_way(mock, row.max_attempts));
    for (std::string id : {"a", "b", "c"}) rig.keys["provider:" + id] = "k-" + id;
    // The circuits must be opened before the send, since the rotation has to find these members
    // unavailable when it looks for a second model.
    for (const std::string& m : row.cooling) open_circuit(rig.state, m);
    const Outcome out = rig.send("chat/completions", chat_request(false, "velmora/rr"));
    EXPECT_EQ(out.status, row.status);
    EXPECT_EQ(attempt_models(rig.last_log()), row.attempts);
    // Samples are stored per model, so the lists are added up over all models; each failed attempt
    // sits under a different one.
    std::size_t samples = 0;
    for (const auto& [model, list] : rig.sink->config().performance_samples) samples += list.size();
    // The final attempt's sample is written when the request log is persisted,
    // which this test does not do: every sample here is a retried failure's.
    EXPECT_EQ(samples, row.failure_samples);
  }
}

// The retry table shows that a 500 is retried within a route. Naming the model directly leaves
// nothing to move on to, so the same status is answered after one attempt.
TEST(PipelineRetries, PlainModelGetsOneAttempt) {
  MockUpstream mock;
  mock.set_script(reply(500, json_type(), R"({"error":{"message":"boom"}})"));
  PipelineRig rig(one_model(mock));
  rig.keys["provider:p"] = "k";
  const Outcome out = rig.send("chat/completions", chat_request(false, "m"));
  EXPECT_EQ(out.status, 500);
  EXPECT_EQ(attempt_models(rig.last_log()), (std::vector<std::string>{"up-m:500"}));
  EXPECT_TRUE(rig.sink->config().performance_samples.empty());
  // The failure still reaches the model's circuit, although no performance sample was written for
  // it. Index 0 is the only model in this configuration.
  EXPECT_EQ(routing::health_snapshot(*rig.state.health).at(0).failures, 1u);
}

TEST(PipelineRetries, ZunRouteOverTenModelsGetsTheDefaultBudget) {
  MockUpstream mock;
  mock.set_script(reply(500, json_type(), "{}"));
  config::AppConfig cfg;
  cfg.providers = {upstream_provider("p", mock)};
  for (int i = 0; i < 10; ++i) cfg.models.push_back(upstream_model("m" + std::to_string(i), "p"));
  config::RouteRule zun = routing::test_support::make_route("z", "zun", {});
  // The member list is empty, and this flag makes the route cover the ten configured models
  // instead.
  zun.all_models = true;
  cfg.routes = {zun};
  PipelineRig rig(cfg);
  rig.keys["provider:p"] = "k";
  const Outcome out = rig.send("chat/completions", chat_request(false, "velmora/z"));
  EXPECT_EQ(out.status, 500);
  // Every model fails with a retryable 500 and ten are available, so the budget is what stops the
  // loop: max_attempts is left at its default, and four attempts are made.
  EXPECT_EQ(rig.last_log().attempts.size(), 4u);
  EXPECT_EQ(mock.request_count(), 4u);
}

// The upstream provider letter of each successful reply (chat_reply's text).
std::string served_by(const Outcome& o) {
  return o.body_json()["choices"][0]["message"]["content"].get<std::string>();
}

// The three-way route, every provider answering 200, keys stored, and one
// session's header.
class SessionRoute : public ::testing::Test {
 protected:
  // The handler is installed after the rig is built, which is early enough because no request is
  // sent before the constructor ends.
  SessionRoute() : rig(three_way(mock)) {
    answer_by_provider(mock, {});
    for (std::string id : {"a", "b", "c"}) rig.keys["provider:" + id] = "k";
  }
  // The mock must be declared before the rig: members are initialised in declaration order and the
  // rig's configuration is built from the mock. Destruction runs in reverse, so the mock also
  // outlives the rig.
  MockUpstream mock;
  PipelineRig rig;
  const http::Headers session = {{"x-velmora-session-id", "s1"}};
};

TEST_F(SessionRoute, ReuseAndFingerprintChange) {
  EXPECT_EQ(served_by(rig.send("chat/completions", chat_request(false, "velmora/rr"), session)), "a");
  // A reused choice doesn't advance the rotation. The first request took counter 0 for a and this
  // one takes none, so the request without a session finds counter 1 and gets b.
  EXPECT_EQ(served_by(rig.send("chat/completions", chat_request(false, "velmora/rr"), session)), "a");
  EXPECT_EQ(rig.last_log().reason, "Kept the model selected for this agent session.");
  // Without the session the rotation goes on.
  EXPECT_EQ(served_by(rig.send("chat/completions", chat_request(false, "velmora/rr"))), "b");
  // A routing change makes a new key: the session is routed afresh.
  rig.change_config([](config::AppConfig& c) { c.routes[0].name = "Renamed"; });
  // The new key starts without a remembered model, but the route's counter is not reset by the
  // rename. It stands at 2, which gives c.
  EXPECT_EQ(served_by(rig.send("chat/completions", chat_request(false, "velmora/rr"), session)), "c");
  // The reason names the route by its id, so it still says "rr" after the route was renamed.
  EXPECT_EQ(rig.last_log().reason, "Route rr: round_robin");
  // The entry made before the rename stays in the map beside the new one, since the changed key
  // adds an entry and replaces none.
  EXPECT_EQ(rig.state.sessions->size(), 2u);
}

TEST_F(SessionRoute, FailedModelIsNotReused) {
  EXPECT_EQ(served_by(rig.send("chat/completions", chat_request(false, "velmora/rr"), session)), "a");
  answer_by_provider(mock, {{"a", 429}});
  // The session still points at a, so a is tried first and fails. Only then does the rotation
  // pick, and the answer comes from the model it chose.
  const Outcome out = rig.send("chat/completions", chat_request(false, "velmora/rr"), session);
  EXPECT_EQ(served_by(out), "c");  // counter 1 over [b, c]
  EXPECT_EQ(attempt_models(rig.last_log()), (std::vector<std::string>{"up-a:429", "up-c:200"}));
  // a is cooling down now; the entry under the same key points at c.
  EXPECT_EQ(served_by(rig.send("chat/completions", chat_request(false, "velmora/rr"), session)), "c");
  EXPECT_EQ(rig.last_log().reason, "Kept the model selected for this agent session.");
}

TEST(PipelineRouting, RoundRobinWeightsAndRouteEvents) {
  MockUpstream mock;
  answer_by_provider(mock, {});
  config::AppConfig cfg = three_way(mock);
  cfg.routes[0].model_ids = {"a", "b"};
  // The second number of each pair acts as the weight: a gets two turns for each one of b, a cycle
  // of three.
  cfg.routes[0].model_settings = {{"a", {0, 2}}, {"b", {0, 1}}};
  PipelineRig rig(cfg);
  for (std::string id : {"a", "b"}) rig.keys["provider:" + id] = "k";
  std::string served;
  for (int i = 0; i < 6; ++i) served += served_by(rig.send("chat/completions", chat_request(false, "velmora/rr")));
  // Six requests run through the cycle of 2 + 1 turns twice. A model's turns come one after the
  // other and are not spread out.
  EXPECT_EQ(served, "aabaab");
  EXPECT_EQ(rig.sink->config().events.size(), 6u);
  EXPECT_EQ(rig.sink->config().events[0].reason, "Route rr: round_robin");
}

// The routing step converts the request once per upstream format; each model
// of a rotation still receives its own upstream model name, for the client's
// own format and across formats.
TEST(PipelineRouting, EachRotatedModelGetsItsOwnName) {
  // This body goes to the messages endpoint while the three upstreams speak chat, so it takes the
  // converting path; the other case in the loop stays in one format.
  const json messages_request = {
      {"model", "velmora/rr"}, {"max_tokens", 10}, {"messages", {{{"role", "user"}, {"content", "Say hello"}}}}};
  for (const auto& [endpoint, body] :
       {std::pair<std::string, json>{"chat/completions", chat_request(false, "velmora/rr")},
        std::pair<std::string, json>{"messages", messages_request}}) {
    SCOPED_TRACE(endpoint);
    MockUpstream mock;
    answer_by_provider(mock, {});
    PipelineRig rig(three_way(mock));
    for (std::string id : {"a", "b", "c"}) rig.keys["provider:" + id] = "k";
    // No session header is sent, so each request advances the rotation and the three of them reach
    // a, b and c in turn.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.send(endpoint, body).status, 200);
    ASSERT_EQ(mock.request_count(), 3u);
    std::vector<std::string> sent;
    // value() returns an empty string if a body has no model member, so such a request shows up in
    // the comparison below instead of throwing.
    for (const RecordedRequest& r : mock.requests()) sent.push_back(json::parse(r.body).value("model", ""));
    EXPECT_EQ(sent, (std::vector<std::string>{"up-a", "up-b", "up-c"}));
  }
}

// The attempt's working copy leaves the samples in the configuration it came
// from: a speed route still finds them and takes the measured model, whichever
// of the two it is.
TEST(PipelineRouting, SpeedRouteReadsTheStoredSamples) {
  // Measuring a in one round and b in the other rules out that the route simply prefers the first
  // member.
  for (std::string measured : {"a", "b"}) {
    SCOPED_TRACE(measured);
    MockUpstream mock;
    answer_by_provider(mock, {});
    config::AppConfig cfg = three_way(mock);
    cfg.routes.push_back(routing::test_support::make_route("z", "zun", {"a", "b"}));
    cfg.policy.decision_preference = "speed";
    // The iterator stays valid because no model is added to the configuration after this, and it
    // can't be the end iterator, as three_way creates both ids.
    const auto model =
        std::find_if(cfg.models.begin(), cfg.models.end(), [&](const config::Model& m) { return m.id == measured; });
    config::Sample sample;
    sample.at = unix_millis_now();
    // The fingerprint is computed from the very records the rig is given, so the sample describes
    // the current setup. Changing the model or its provider after this line could leave the sample
    // with a fingerprint that no longer matches.
    sample.fingerprint = config::performance_fingerprint(*model, *config::find_provider(cfg, model->provider_id));
    sample.success = true;
    sample.first_content_ms = 100;
    sample.duration_ms = 600;
    // With the two times above, this means first content after 100 ms and 50 tokens in the
    // remaining 500 ms.
    sample.output_tokens = 50;
    sample.context_tokens = 10;
    // Samples are keyed by the model's id and not by its upstream name. The other member gets
    // none, so it has nothing measured to compete with.
    cfg.performance_samples[measured] = {sample, sample};
    PipelineRig rig(cfg);
    for (std::string id : {"a", "b"}) rig.keys["provider:" + id] = "k";
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(served_by(rig.send("chat/completions", chat_request(false, "velmora/z"))), measured);
    EXPECT_EQ(rig.sink->config().events.at(0).reason,
              "Speed priority: selected locally using recent measured latency, throughput and success rate.");
  }
}

// Cost routing waits for the request history before it chooses: each attempt
// reads it once, and the cheapest model serves, whether the choice is made
// locally at once or after the cloud key's read.
TEST(PipelineRouting, CostRoutingReadsTheHistoryThenTakesTheCheapestModel) {
  for (bool ambiguous_tasks : {false, true}) {
    SCOPED_TRACE(ambiguous_tasks);
    MockUpstream mock;
    answer_by_provider(mock, {});
    config::AppConfig cfg = three_way(mock);
    cfg.policy.decision_preference = "cost";
    cfg.policy.use_zun_when_ambiguous = ambiguous_tasks;
    for (config::Model& m : cfg.models) {
      // The prices are 10 for a, 1 for b and 5 for c. The cheapest model is neither the first nor
      // the last configured, so a choice by position would not pass for a choice by cost.
      const double price = m.id == "b" ? 1 : m.id == "a" ? 10 : 5;
      m.input_cost_per_million = price;
      m.output_cost_per_million = price;
    }
    PipelineRig rig(cfg);
    for (std::string id : {"a", "b", "c"}) rig.keys["provider:" + id] = "k";
    int history_reads = 0;
    // Replaces the history source with one that counts its calls and returns an empty list, so the
    // prices decide without any past requests. The counter is captured by reference and read after
    // the sends.
    rig.services.recent_logs = [&history_reads](const config::ConfigStore&) {
      ++history_reads;
      return Result<std::vector<config::RequestLog>>(std::vector<config::RequestLog>{});
    };
    for (int i = 0; i < 2; ++i) EXPECT_EQ(served_by(rig.send("chat/completions", chat_request(false))), "b");
    // Two requests with one attempt each give two reads. A larger number would mean that the
    // history was read again within an attempt.
    EXPECT_EQ(history_reads, 2);
  }
}

// Among several routes, the one the request binds decides, however it is
// named; the log names it with its strategy.
TEST(PipelineRouting, TheBoundRouteDecidesAmongSeveral) {
  MockUpstream mock;
  answer_by_provider(mock, {});
  config::AppConfig cfg = three_way(mock);
  // Each route has a single member of its own, so the provider that serves also tells which route
  // decided.
  cfg.routes = {routing::test_support::make_route("x", "round_robin", {"a"}),
                routing::test_support::make_route("y", "round_robin", {"c"}),
                routing::test_support::make_route("w", "round_robin", {"b"})};
  PipelineRig rig(cfg);
  for (std::string id : {"a", "b", "c"}) rig.keys["provider:" + id] = "k";
  struct Row {
    const char* label;
    std::string model;
    http::Headers headers;
    std::string served;
  } rows[] = {
      {"route name", "velmora/y", {}, "c"},
      {"route alias", "velmora/route/y", {}, "c"},
      {"binding header", "velmora/x", {{"x-velmora-binding", "w"}}, "b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // In the last row the model names route x while the header binds w. The answer has to come
    // from b, so the binding header outranks the route in the model name.
    const Outcome out = rig.send("chat/completions", chat_request(false, row.model), row.headers);
    ASSERT_EQ(out.status, 200);
    EXPECT_EQ(served_by(out), row.served);
    const config::RequestLog log = rig.last_log();
    EXPECT_EQ(log.route_strategy, "round_robin");
    // Turns the expected provider back into its route: c belongs to y and b to w. Route x is not
    // expected in any row.
    EXPECT_EQ(log.route_id, row.served == "c" ? "y" : "w");
  }
}

TEST(PipelineRouting, CloudKeyIsReadOnlyWhereItCanBeUsed) {
  MockUpstream mock;
  answer_by_provider(mock, {});
  config::AppConfig cfg = three_way(mock);
  cfg.routes.push_back(routing::test_support::make_route("z", "zun", {"a", "b"}));
  struct Row {
    const char* label;
    std::string model;
    bool ambiguous_tasks;
    int reads;
  } rows[] = {
      {"direct model", "a", true, 0},
      {"round robin route", "velmora/rr", true, 0},
      {"zun route", "velmora/z", false, 1},
      {"automatic without ambiguous tasks", "velmora/auto", false, 0},
      {"automatic with ambiguous tasks", "velmora/auto", true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The setting is changed in the shared configuration before the rig is built from it, so each
    // row starts with its own value.
    cfg.policy.use_zun_when_ambiguous = row.ambiguous_tasks;
    // A fresh rig per row also starts with empty lookup counts, so the numbers below belong to one
    // request.
    PipelineRig rig(cfg);
    for (std::string id : {"a", "b", "c"}) rig.keys["provider:" + id] = "k";
    EXPECT_EQ(rig.send("chat/completions", chat_request(false, row.model)).status, 200);
    int provider_reads = 0;
    for (const auto& [account, n] : rig.lookups) {
      // Adds up the reads over the provider accounts, so reading the keys of models that were not
      // chosen would push the sum above 1.
      if (account.starts_with("provider:")) provider_reads += n;
    }
    // Indexing gives 0 for an account that was not looked up, which is what the rows without a
    // cloud read expect. The zun route reads the key even with ambiguous tasks turned off; that
    // setting matters for the automatic rows alone.
    EXPECT_EQ(rig.lookups["velmora-cloud"], row.reads);
    EXPECT_EQ(provider_reads, 1);  // the chosen provider's key, once per attempt
  }
}

}  // namespace
}  // namespace velmora::gateway
