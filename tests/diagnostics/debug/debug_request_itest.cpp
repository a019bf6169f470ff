// The debug request against a scripted server standing in for the gateway, and
// the proxy rule both diagnostics share.

#include "diagnostics/debug/debug_request.h"

#include <gtest/gtest.h>

#include "common/uuid.h"
#include "debug_test_support.h"
#include "diagnostics/debug/debug_curl.h"
#include "http/collect.h"
#include "http/http_client.h"
#include "loopback_support.h"
#include "support/mock_upstream.h"
#include "support/run_async_support.h"

namespace velmora::diagnostics {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using velmora::test_support::MockUpstream;
using velmora::test_support::run_async;
using velmora::test_support::Step;

// The frames carry reasoning, then the text in two parts, "Hel" and "lo", and the end marker. Put
// together, the text must read "Hello".
const char* kChatFrames[] = {
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"reasoning_content\":\"think\"}}]}\n\n",
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}}]}\n\n",
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"stop\"}]}\n\n",
    "data: [DONE]\n\n",
};

const std::string* first_value(const http::Headers& headers, std::string_view name) {
  return http::find_header(headers, name);
}

struct RequestFixture : ::testing::Test {
  // The server is declared before the gateway because members are initialised in order of
  // declaration and the gateway takes its port from the server.
  MockUpstream gateway_server;
  test_support::FakeGateway gateway{gateway_server.port()};
  test_support::ProgressLog progress;

  // It is static so that the plain tests further down can build the same valid input without a
  // fixture object.
  static DebugRequestInput input(std::string endpoint = "chat/completions") {
    DebugRequestInput in;
    in.target = "velmora/auto";
    in.endpoint = std::move(endpoint);
    in.prompt = "Say hello";
    return in;
  }
  // Runs the request to its end before returning, so the progress log and the server's record are
  // complete when a test looks at them.
  Result<Json> run(DebugRequestInput in) {
    return run_async(run_debug_request(gateway.env(), std::move(in), progress.sink()));
  }
};

TEST_F(RequestFixture, StreamedReplyGivesProgressParsedBodyAndTelemetry) {
  // The second frame is split across two chunks: its text arrives with the second.
  const std::string second = kChatFrames[1];
  gateway_server.set_script({
      velmora::test_support::head(200, {{"Content-Type", "text/event-stream"},
                                        {"x-velmora-request-id", "req-7"},
                                        {"x-velmora-model", "OpenRouter / gpt"},
                                        {"x-velmora-route-source", "local"}}),
      Step::chunk(kChatFrames[0]),
      Step::pause(10ms),
      Step::chunk(second.substr(0, 15)),
      Step::pause(10ms),
      Step::chunk(second.substr(15)),
      Step::pause(10ms),
      Step::chunk(std::string(kChatFrames[2]) + kChatFrames[3]),
      Step::last_chunk(),
  });
  // The log is stored under the id that the reply's x-velmora-request-id header names; that header
  // is the link between the reply and its telemetry.
  gateway.store_log("req-7", "velmora/auto");
  DebugRequestInput in = input();
  // The chat endpoint takes its limit as max_tokens, so max_output_tokens must be renamed on the
  // way out, as the body compared below shows.
  in.parameters = Json{{"stream", true}, {"max_output_tokens", 64}};
  in.session_id = "session-1";
  // The extra name member shows that a history entry is sent on whole and not cut down to role and
  // content.
  in.history = std::vector<Json>{Json{{"role", "user"}, {"content", "earlier"}, {"name", "kept"}}};
  auto got = run(in);
  ASSERT_TRUE(got.ok()) << got.error().message;

  const auto req = gateway_server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  ASSERT_NE(first_value(req.headers, "x-velmora-session-id"), nullptr);
  EXPECT_EQ(*first_value(req.headers, "x-velmora-session-id"), "session-1");
  EXPECT_EQ(*first_value(req.headers, "user-agent"), "Velmora/Debug");
  EXPECT_EQ(*first_value(req.headers, "anthropic-version"), "2023-06-01");
  EXPECT_EQ(*first_value(req.headers, "content-type"), "application/json");
  const Json sent = Json::parse(req.body);
  // The result reports the same body that went over the wire, after the renaming and with the
  // prompt appended to the history.
  EXPECT_EQ(sent, (*got)["request_body"]);
  EXPECT_EQ(sent, (Json{{"max_tokens", 64},
                        {"messages", Json::array({Json{{"content", "earlier"}, {"name", "kept"}, {"role", "user"}},
                                                  Json{{"content", "Say hello"}, {"role", "user"}}})},
                        {"model", "velmora/auto"},
                        {"stream", true}}));

  // The reasoning frame is announced by its flag with empty text, so the reasoning itself does not
  // appear in progress. The split frame gives one message, and the end marker gives none.
  EXPECT_EQ(progress.messages(),
            (std::vector<std::string>{R"({"reasoning":true,"text":""})", R"({"reasoning":false,"text":"Hel"})",
                                      R"({"reasoning":false,"text":"lo"})"}));
  // All eight members are read in this test: request_body, status, model, source, body,
  // elapsed_ms, parsed_body and telemetry. A new member in the result has to be counted here.
  EXPECT_EQ(got->size(), 8u) << got->dump();
  EXPECT_EQ((*got)["status"], 200);
  EXPECT_EQ((*got)["model"], "OpenRouter / gpt");
  EXPECT_EQ((*got)["source"], "local");
  EXPECT_EQ((*got)["body"].get<std::string>(),
            std::string(kChatFrames[0]) + kChatFrames[1] + kChatFrames[2] + kChatFrames[3]);
  // The three scripted pauses of 10 ms come after the head, so the measured time must cover
  // reading the body and not just the wait for the head.
  EXPECT_GE((*got)["elapsed_ms"].get<std::uint64_t>(), 30u);
  const Json& parsed = (*got)["parsed_body"];
  EXPECT_EQ(parsed["object"], "chat.completion");
  // The frames name no model. The assembled body carries the requested one, while the outer model
  // member above comes from a reply header.
  EXPECT_EQ(parsed["model"], "velmora/auto");
  EXPECT_EQ(parsed["choices"][0]["message"]["content"], "Hello");
  EXPECT_EQ((*got)["telemetry"]["id"], "req-7");
  EXPECT_EQ(gateway.lookups(), std::vector<std::string>{"req-7"});
}

// Without an event-stream content type the body is handed back as plain text. The parsed body is
// then null, and a missing model header gives an empty string.
TEST_F(RequestFixture, PlainJsonReplySendsNoProgressAndNoParsedBody) {
  const std::string reply = R"({"id":"x","choices":[{"message":{"content":"hi"}}]})";
  gateway_server.set_script(velmora::test_support::reply(200, {{"Content-Type", "application/json"}}, reply));
  auto got = run(input("responses"));
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_TRUE(progress.messages().empty());
  EXPECT_TRUE((*got)["parsed_body"].is_null());
  EXPECT_EQ((*got)["body"], reply);
  EXPECT_EQ((*got)["model"], "");
  EXPECT_EQ(gateway_server.requests().at(0).target, "/v1/responses");
  EXPECT_TRUE(Json::parse(gateway_server.requests().at(0).body).contains("input"));
}

TEST_F(RequestFixture, WithoutSessionIdEachCallSendsANewUuid) {
  // The script is set once and answers both calls, so the two session ids can be compared from one
  // record of requests.
  gateway_server.set_script(velmora::test_support::reply(200, {}, "{}"));
  ASSERT_TRUE(run(input()).ok());
  ASSERT_TRUE(run(input()).ok());
  const auto reqs = gateway_server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string a = *first_value(reqs[0].headers, "x-velmora-session-id");
  const std::string b = *first_value(reqs[1].headers, "x-velmora-session-id");
  EXPECT_TRUE(is_uuid_v4(a)) << a;
  EXPECT_TRUE(is_uuid_v4(b)) << b;
  EXPECT_NE(a, b);
}

TEST_F(RequestFixture, ReplyOfExactly1MiBIsWholeAndOneMoreByteFails) {
  // The limit is inclusive: a body of exactly kMaxDebugReplyBytes is returned whole, and one byte
  // more turns the whole result into an error instead of a shortened body.
  for (std::size_t size : {kMaxDebugReplyBytes, kMaxDebugReplyBytes + 1}) {
    gateway_server.set_script(velmora::test_support::reply(200, {}, std::string(size, 'q')));
    auto got = run(input());
    if (size == kMaxDebugReplyBytes) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ((*got)["body"].get_ref<const std::string&>().size(), size);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, kDebugReplyTooLarge);
    }
  }
}

TEST_F(RequestFixture, StreamedReplyPastTheBoundSendsNoProgressForTheLastChunk) {
  const std::string frame = "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n";
  // The spaces bring the first chunk to exactly the limit, so it is still accepted and its text
  // reported. The second chunk then crosses the limit, and its frame must be refused before it can
  // produce a progress message.
  const std::string fill(kMaxDebugReplyBytes - frame.size(), ' ');
  // The pause keeps the two chunks apart, so that the first is handled before the one that goes
  // too far arrives.
  gateway_server.set_script({velmora::test_support::head(200, {{"Content-Type", "text/event-stream"}}),
                             Step::chunk(frame + fill), Step::pause(20ms), Step::chunk(frame), Step::last_chunk()});
  auto got = run(input());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, kDebugReplyTooLarge);
  EXPECT_EQ(progress.messages(), std::vector<std::string>{R"({"reasoning":false,"text":"x"})"});
}

TEST_F(RequestFixture, ErrorStatusIsAReplyAndNoRequestIdMeansNoLookup) {
  gateway_server.set_script(velmora::test_support::reply(502, {}, R"({"error":{"message":"upstream down"}})"));
  const auto start = std::chrono::steady_clock::now();
  auto got = run(input("messages"));
  // Success here means that a reply came back, not that the reply reported success; the 502 and
  // its body are passed on as data.
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ((*got)["status"], 502);
  EXPECT_EQ((*got)["body"], R"({"error":{"message":"upstream down"}})");
  EXPECT_TRUE((*got)["telemetry"].is_null());
  // No lookup means none of the pauses between lookups either; the time
  // bound only catches a wait of another kind, and is wide enough that a
  // loaded machine's slow exchange cannot reach it.
  EXPECT_TRUE(gateway.lookups().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(RequestFixture, UnassembledStreamEndsWithTheCollectionError) {
  // The stream ends properly at the HTTP level but has neither a finish_reason nor the end marker,
  // so no complete answer can be assembled. The charset parameter must not stop the reply from
  // being recognised as a stream. The one text frame has been reported as progress by then,
  // although the run fails.
  gateway_server.set_script({velmora::test_support::head(200, {{"Content-Type", "text/event-stream; charset=utf-8"}}),
                             Step::chunk("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"),
                             Step::last_chunk()});
  auto got = run(input());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "Upstream stream ended before a completion event");
  EXPECT_EQ(progress.messages().size(), 1u);
}

TEST_F(RequestFixture, BrokenBodyEndsWithTheClientsText) {
  // The connection closes after part of the body has arrived. The head was already received, so
  // the error must be the client's own text and not the one used for a failed send.
  gateway_server.set_script({velmora::test_support::head(200, {}), Step::chunk("part"), Step::close()});
  auto got = run(input());
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().message.empty());
  EXPECT_NE(got.error().message, kDebugSendFailed);
}

TEST_F(RequestFixture, SessionIdThatIsNoHeaderValueFailsTheSend) {
  DebugRequestInput in = input();
  // The line break inside the id would end the header line and begin another header. The request
  // must fail before it leaves, which the server's count of zero confirms.
  in.session_id = "s\r\nx-velmora-binding: other";
  auto got = run(in);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, kDebugSendFailed);
  EXPECT_EQ(gateway_server.request_count(), 0u);
}

TEST(RequestTransport, NoGatewayListeningFailsTheSend) {
  // The port has no listener, so the connection itself fails. The null progress sink shows that
  // progress reporting is optional.
  test_support::FakeGateway gateway(test_support::closed_loopback_port());
  auto got = run_async(run_debug_request(gateway.env(), RequestFixture::input(), nullptr));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, kDebugSendFailed);
}

// A proxy set in the environment must never carry a debug request off the
// machine: the loopback exchange always goes direct.
TEST(LoopbackProxyRule, EnvironmentProxyIsNotUsed) {
  MockUpstream proxy;
  proxy.set_script(velmora::test_support::reply(200, {}, "via proxy"));
  MockUpstream gateway_server;
  gateway_server.set_script(velmora::test_support::reply(200, {}, "{}"));
  // Both spellings are set so that the test does not depend on which letter case a client reads.
  test_support::ScopedEnv env({{"http_proxy", proxy.origin()},
                               {"HTTP_PROXY", proxy.origin()},
                               {"all_proxy", proxy.origin()},
                               {"ALL_PROXY", proxy.origin()},
                               {"no_proxy", ""},
                               {"NO_PROXY", ""}});

  // The setting is live: a client that follows the environment goes through it.
  {
    // This is the control: default client options follow the environment, and the proxy answers
    // the probe itself. Without it, a setting that had no effect would let the checks below pass
    // for the wrong reason.
    http::ClientOptions follow_env;
    auto client = http::HttpClient::create(follow_env);
    ASSERT_TRUE(client.ok());
    http::Request req;
    req.url = gateway_server.url("/probe");
    auto collected = http::fetch_blocking(**client, req, 1024, 5s);
    ASSERT_TRUE(collected.ok()) << collected.error().message;
    EXPECT_EQ(collected->body, "via proxy");
    ASSERT_EQ(proxy.request_count(), 1u);
  }

  test_support::FakeGateway gateway(gateway_server.port());
  auto request = run_async(run_debug_request(gateway.env(), RequestFixture::input(), nullptr));
  ASSERT_TRUE(request.ok()) << request.error().message;
  DebugCurlRuns runs;
  // The same rule is checked for the curl run, since both diagnostics have to reach the gateway
  // directly.
  auto curl = run_async(debug_curl(gateway.env(), {"p", "messages", Json::object(), {}}, nullptr, runs));
  ASSERT_TRUE(curl.ok()) << curl.error().message;

  // The two requests are the debug request and the curl run. The probe is not among them, because
  // the proxy replied to it without passing it on.
  EXPECT_EQ(gateway_server.request_count(), 2u);
  EXPECT_EQ(proxy.request_count(), 1u) << "only the control request went through the proxy";
}

}  // namespace
}  // namespace velmora::diagnostics
