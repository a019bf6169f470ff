// The Gemini endpoint in a running gateway: each action over a real socket, the
// bridged chat request the scripted upstream receives, and what comes back.
#include <gtest/gtest.h>

#include "common/json/access.h"
#include "common/json/writer.h"
#include "common/utf8.h"
#include "support/live_gateway_support.h"
#include "support/raw_http_support.h"

namespace velmora::gateway {
namespace {

using velmora::json::compact_json;
using namespace pipeline_testing;
using velmora::test_support::LiveGateway;
using velmora::test_support::RawReply;

// Sends Gemini requests over a real socket and compares the reply, the request the mock upstream
// recorded and the log row. `post` makes the round trip and `parsed` reads the reply as JSON.
// Where the upstream is to answer, the mock gets its script before the request is sent. Each test,
// or each case of a table, starts its own gateway, so the counts of requests and rows begin at
// zero. Rows are awaited before they are read.
const std::string kHello = R"({"contents":[{"role":"user","parts":[{"text":"Say hello"}]}]})";

// The extra headers are raw text, so each must end in CRLF. The key header is what makes the log
// name the agent `gemini`. A missing reply throws, which gtest reports as a failure, so callers
// can use the result without a check.
RawReply post(const LiveGateway& gw, const std::string& path, const std::string& body) {
  std::optional<RawReply> reply = velmora::test_support::round_trip(
      gw.port(), velmora::test_support::post_request(gw.port(), path, body,
                                                     "content-type: application/json\r\n"
                                                     "x-goog-api-key: velmora-local-gemini\r\n"));
  if (!reply) throw std::runtime_error("no reply from the gateway");
  return *reply;
}

// With exceptions turned off, a body that is not JSON gives a discarded value, and the checks that
// follow fail on it.
json parsed(const RawReply& r) {
  return json::parse(r.body, nullptr, false);
}

TEST(GeminiEndpointLive, GenerateReachesTheUpstreamAsAChatRequest) {
  struct Case {
    const char* label;
    // Empty keeps the default format, which the first case expects to be chat.
    std::string api_type;  // the model's upstream format
    std::string upstream_reply;
    std::string upstream_path;
  };
  // Both upstream replies must give the same Gemini reply, so one set of checks serves both. In
  // the messages case `end_turn` has to come back as `STOP`, and `input_tokens` 3 as
  // `promptTokenCount` 3.
  const std::vector<Case> cases = {
      {"chat upstream", "", chat_reply("Hello there"), "/p/v1/chat/completions"},
      {"messages upstream", "messages",
       R"({"id":"msg_1","type":"message","role":"assistant","model":"up-m","content":[{"type":"text","text":"Hello there"}],"stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1}})",
       "/p/v1/messages"},
  };
  for (const Case& c : cases) {
    LiveGateway gw(c.api_type);
    gw.mock.set_script(velmora::test_support::reply(200, json_type(), c.upstream_reply));
    // The query must go no further: the upstream target and the logged endpoint are compared in
    // full below, and neither contains `key=ignored`.
    const RawReply r = post(gw, "/v1beta/models/m:generateContent?key=ignored", kHello);
    ASSERT_EQ(r.status, 200) << c.label << ": " << r.body;
    EXPECT_EQ(*r.find("content-type"), "application/json") << c.label;
    EXPECT_EQ(r.find("x-velmora-model"), nullptr) << c.label;
    const json reply = parsed(r);
    EXPECT_EQ(reply["candidates"][0]["content"]["parts"][0]["text"], "Hello there") << c.label;
    EXPECT_EQ(reply["candidates"][0]["finishReason"], "STOP") << c.label;
    EXPECT_EQ(reply["usageMetadata"]["promptTokenCount"], 3) << c.label;

    ASSERT_EQ(gw.mock.request_count(), 1u) << c.label;
    const velmora::test_support::RecordedRequest sent = gw.mock.requests()[0];
    EXPECT_EQ(sent.target, c.upstream_path) << c.label;
    const json upstream = json::parse(sent.body);
    EXPECT_EQ(upstream["model"], "up-m") << c.label;
    // A missing `stream` reads as false, so leaving it out and sending false both pass.
    EXPECT_NE(upstream.value("stream", false), true) << c.label << ": never streamed upstream";

    ASSERT_TRUE(gw.sink->wait_for_logs(1)) << c.label;
    const config::RequestLog log = gw.sink->logs()[0];
    EXPECT_EQ(log.endpoint, "v1beta/models/m:generateContent") << c.label;
    EXPECT_EQ(log.agent, "gemini") << c.label << ": named by the x-goog-api-key";
    EXPECT_EQ(log.status, "success") << c.label;
    EXPECT_EQ(log.attempts.size(), 1u) << c.label;
    EXPECT_EQ(log.id, *r.find("x-velmora-request-id")) << c.label;
  }
}

TEST(GeminiEndpointLive, StreamIsOneEventFromAWholeUpstreamReply) {
  LiveGateway gw;
  gw.mock.set_script(
      velmora::test_support::reply(200, json_type(), fixture("upstream/chat-completions/reply-tool-calls.json")));
  const RawReply r = post(gw, "/v1beta/models/m:streamGenerateContent?alt=sse",
                          fixture("gemini/streamGenerateContent.functionCall.request.json"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*r.find("content-type"), "text/event-stream");
  EXPECT_EQ(*r.find("cache-control"), "no-cache");
  ASSERT_TRUE(r.body.starts_with("data: ")) << r.body;
  ASSERT_TRUE(r.body.ends_with("}\n\n")) << r.body;
  // In `data: {}` plus two newlines the size is 10 and the first newline is at 8, which is 10 - 2.
  // A second event, or JSON broken over lines, would put a newline earlier.
  EXPECT_EQ(r.body.find("\n"), r.body.size() - 2) << "exactly one event";
  // 6 is the length of `data: `. The two newlines at the end are whitespace to the parser.
  const json event = json::parse(r.body.substr(6));
  const json& parts = event["candidates"][0]["content"]["parts"];
  ASSERT_EQ(parts.size(), 2u) << event.dump();
  EXPECT_EQ(parts[0]["functionCall"]["name"], "GetWeatherArgs");
  EXPECT_EQ(parts[1]["functionCall"]["name"], "get_stock_price");
  // A chat reply carries the arguments as a string of JSON; Gemini uses an object, so the string
  // must have been parsed on the way.
  EXPECT_TRUE(parts[0]["functionCall"]["args"].is_object());

  ASSERT_EQ(gw.mock.request_count(), 1u);
  const json upstream = json::parse(gw.mock.requests()[0].body);
  EXPECT_NE(upstream.value("stream", false), true);
  ASSERT_TRUE(upstream["tools"].is_array());
  // Upper-case schema types from the Gemini request arrive lower-cased.
  EXPECT_EQ(upstream["tools"][0]["function"]["parameters"]["type"], "object");
  // The conversion has to reach nested properties, not just the top of the schema.
  EXPECT_EQ(upstream["tools"][0]["function"]["parameters"]["properties"]["country"]["type"], "string");
  ASSERT_TRUE(gw.sink->wait_for_logs(1));
  // The flag follows what the client asked for, although the upstream call was not streamed.
  EXPECT_TRUE(gw.sink->logs()[0].streaming);
}

// The mock gets no script here; the request count of 0 shows that the gateway answered by itself.
TEST(GeminiEndpointLive, LocalAnswersNeverCallTheUpstream) {
  struct Case {
    const char* label;
    std::string path;
    std::string body;
    int status;
    std::string message;  // of the gateway error, or empty for countTokens
  };
  // `%3A` must be decoded before the action is split off. Action names are case-sensitive:
  // `GenerateContent` is a well-formed but unknown action and gives 501, while a path with no
  // colon has no action at all and gives 400.
  const std::vector<Case> cases = {
      {"countTokens of the recorded request", "/v1beta/models/gemini-embedding-2-preview:countTokens",
       fixture("gemini/countTokens.request.json"), 200, ""},
      {"escaped colon", "/v1beta/models/m%3AcountTokens", "{}", 200, ""},
      {"no colon", "/v1beta/models/gemini-pro", kHello, 400, "Invalid Gemini action"},
      {"capital action", "/v1beta/models/gemini-pro:GenerateContent", kHello, 501, "Unsupported Gemini action"},
      {"missing contents", "/v1beta/models/m:generateContent", "{}", 400, "Missing Gemini contents"},
  };
  for (const Case& c : cases) {
    LiveGateway gw;
    const RawReply r = post(gw, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    const json reply = parsed(r);
    if (c.message.empty()) {
      // The expected count is the characters of the compact JSON divided by 4, but at least 1.
      // `{}` has 2 characters, 2 / 4 is 0, so the answer is 1.
      const std::size_t characters = utf8_char_count(compact_json(json::parse(c.body)));
      EXPECT_EQ(reply, json({{"totalTokens", std::max<std::size_t>(1, characters / 4)}})) << c.label;
    } else {
      EXPECT_EQ(reply["error"]["message"], c.message) << c.label;
    }
    EXPECT_EQ(gw.mock.request_count(), 0u) << c.label;
    ASSERT_TRUE(gw.sink->wait_for_logs(1)) << c.label;
    EXPECT_EQ(gw.sink->logs()[0].status_code, c.status) << c.label;
  }
}

TEST(GeminiEndpointLive, RateLimitIsPassedThroughInChatForm) {
  LiveGateway gw;
  gw.mock.set_script(velmora::test_support::reply(
      429, {{"Content-Type", "application/json"}, {"Retry-After", "3"}},
      R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})"));
  const RawReply r = post(gw, "/v1beta/models/m:streamGenerateContent?alt=sse", kHello);
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(*r.find("content-type"), "application/json") << "no event stream for a failure";
  const json reply = parsed(r);
  EXPECT_EQ(reply["error"]["message"], "Rate limit reached") << r.body;
  EXPECT_EQ(r.body.find("data: "), std::string::npos);
  // The number of attempts is left open; the test only needs the 429 to have come from the
  // upstream.
  EXPECT_GE(gw.mock.request_count(), 1u);
  ASSERT_TRUE(gw.sink->wait_for_logs(1));
  const config::RequestLog log = gw.sink->logs()[0];
  EXPECT_EQ(log.status_code, 429);
  EXPECT_EQ(log.status, "error");
  // Still true, though the reply was plain JSON.
  EXPECT_TRUE(log.streaming);
}

TEST(GeminiEndpointLive, EmptyChoicesGive502) {
  LiveGateway gw;
  gw.mock.set_script(velmora::test_support::reply(
      200, json_type(),
      R"({"id":"c1","object":"chat.completion","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":0,"total_tokens":3}})"));
  // Both actions go to the same gateway, so the first failure must not keep the second request
  // from reaching the upstream and getting the same message.
  for (const char* action : {"generateContent", "streamGenerateContent"}) {
    const RawReply r = post(gw, std::string("/v1beta/models/m:") + action, kHello);
    EXPECT_EQ(r.status, 502) << action;
    EXPECT_EQ(parsed(r)["error"]["message"], "Invalid upstream completion") << action;
  }
  ASSERT_TRUE(gw.sink->wait_for_logs(2));
  for (const config::RequestLog& log : gw.sink->logs()) {
    EXPECT_EQ(log.status_code, 502);
    EXPECT_EQ(log.status, "error");
  }
}

}  // namespace
}  // namespace velmora::gateway
