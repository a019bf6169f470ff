// The decision exchange and the route decision against a loopback fake
// decision service.
#include "routing/router/decision_client.h"

#include <chrono>

#include <gtest/gtest.h>

#include "route_decision_support.h"
#include "support/mock_upstream.h"
#include "support/run_async_support.h"

namespace velmora::routing {
namespace {

using namespace velmora::routing::decision_testing;
using nlohmann::json;
using test_support::MockUpstream;

http::Headers json_type() {
  return {{"Content-Type", "application/json"}};
}

// Connects a client to a fake server on this machine. Tests script the server's reply, adjust the
// policy and then run one exchange to completion.
class DecisionService : public ::testing::Test {
 protected:
  DecisionService() : client(direct_client()) {
    routing = three_tier_config();
    routing.config.policy.zun_model = "zun-model";
  }
  // Must run before the exchange, as the address is taken from the policy passed with each call.
  void use_endpoint(std::string_view path) { routing.config.policy.zun_endpoint = server.url(path); }
  Result<DecisionReply> consult(const json& body, std::string_view key = "k-1") {
    return velmora::test_support::run_async(consult_decision_service(*client, routing.config.policy, key, body));
  }
  json decisions_body() { return json{{"model", "zun-model"}, {"questions", json::object()}}; }

  // Declared first so that it is destroyed last, after the fixture's client pointer is released.
  MockUpstream server;
  std::shared_ptr<http::HttpClient> client;
  RoutingSetup routing;
};

TEST_F(DecisionService, SendsBearerKeyAndCompactBody) {
  use_endpoint("/api/alpha/decisions");
  server.set_script(test_support::reply(200, json_type(),
                                        R"({"answers":{"route":{"type":"choice","choice":"bal","confidence":0.9}}})"));
  auto r = consult(decisions_body());
  ASSERT_TRUE(r.ok()) << r.error().full_message();
  // Strict marks the answer form used by the decisions endpoint; the chat form below gives false.
  EXPECT_TRUE(r->strict);
  // The value is the inner route answer, already taken out of its surrounding "answers" object.
  EXPECT_EQ(r->value["choice"], "bal");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/alpha/decisions");
  EXPECT_EQ(*http::find_header(requests[0].headers, "authorization"), "Bearer k-1");
  EXPECT_EQ(*http::find_header(requests[0].headers, "content-type"), "application/json");
  // Compared byte for byte: the JSON is sent without spaces and with its keys in sorted order.
  EXPECT_EQ(requests[0].body, R"({"model":"zun-model","questions":{}})");
}

// Each stage of the exchange has its own message. A broken connection is a call failure, a bad
// status is a rejection, a body that is not JSON is a parse failure, and readable JSON without a
// usable decision is an invalid one. Only the outermost message is compared; the full text is
// printed if a row fails.
TEST_F(DecisionService, FailureTexts) {
  use_endpoint("/v1/chat/completions");
  const json chat_body = {{"messages", json::array()}};
  struct Row {
    const char* label;
    test_support::Script script;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"status_429", test_support::reply(429, json_type(), "{\"error\":\"slow down\"}"),
       "Velmora rejected the route request"},
      {"status_500", test_support::reply(500, {}, ""), "Velmora rejected the route request"},
      {"not_json", test_support::reply(200, {}, "<html>"), "parse Velmora response"},
      {"unfenced_garbage",
       test_support::reply(200, json_type(), R"({"choices":[{"message":{"content":"I pick bal"}}]})"),
       "Invalid Zun model decision"},
      {"reset_before_head", {test_support::Step::close()}, "call Velmora"},
  };
  for (const auto& row : rows) {
    server.set_script(row.script);
    auto r = consult(chat_body);
    ASSERT_FALSE(r.ok()) << row.label;
    EXPECT_EQ(r.error().message, row.message) << row.label << ": " << r.error().full_message();
  }
}

TEST_F(DecisionService, ReadsFencedChatReply) {
  use_endpoint("/v1/chat/completions");
  // The content is a string that itself holds JSON inside a Markdown code fence. The reader must
  // take off the fence and parse the rest, giving the bare object expected below.
  const json reply = {
      {"choices", {{{"message", {{"content", "```json\n{\"choice\":\"bal\",\"confidence\":0.9}\n```"}}}}}}};
  server.set_script(test_support::reply(200, json_type(), reply.dump()));
  auto r = consult(json{{"messages", json::array()}});
  ASSERT_TRUE(r.ok()) << r.error().full_message();
  EXPECT_FALSE(r->strict);
  EXPECT_EQ(r->value, json({{"choice", "bal"}, {"confidence", 0.9}}));
}

TEST_F(DecisionService, TimeLimits) {
  use_endpoint("/decide");
  routing.config.policy.zun_model = "";
  server.set_script({test_support::Step::hang()});
  auto started = std::chrono::steady_clock::now();
  auto r = consult(json::object());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "call Velmora");
  // The lower bound shows that the call really waited, with 100 ms of slack under the 2 s limit.
  // The upper bound leaves room for a slow machine yet stays well below the 8 s limit.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(4000)) << "balanced: 2 s";

  // The head arrives, the body stalls: the same limit ends the body read.
  server.set_script(
      {test_support::head(200, json_type()), test_support::Step::chunk("{\"cho"), test_support::Step::hang()});
  // Restarted so that the second wait is measured alone.
  started = std::chrono::steady_clock::now();
  r = consult(json::object());
  took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  // Once the head has arrived, running out of time is reported as a parse failure instead of a
  // call failure.
  EXPECT_EQ(r.error().message, "parse Velmora response");
  EXPECT_LT(took, std::chrono::milliseconds(4000));

  EXPECT_EQ(decision_time_limit("cost"), std::chrono::seconds(8));
  EXPECT_EQ(decision_time_limit("speed"), std::chrono::seconds(8));
  EXPECT_EQ(decision_time_limit("quality"), std::chrono::seconds(8));
  // Names are matched with case: "Cost" is not "cost" and gets the 2 s limit.
  EXPECT_EQ(decision_time_limit("Cost"), std::chrono::seconds(2));
  EXPECT_EQ(decision_time_limit("balanced"), std::chrono::seconds(2));
}

TEST_F(DecisionService, RefusedEndpointGetsNoKey) {
  // Plain HTTP to a host that is not loopback: refused before sending.
  routing.config.policy.zun_endpoint = "http://localhost.example:" + std::to_string(server.port()) + "/x";
  auto r = consult(json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "call Velmora");
  EXPECT_EQ(server.request_count(), 0u);
  // The address is loopback this time, but a user and password in the URL are enough for refusal.
  routing.config.policy.zun_endpoint = "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/x";
  r = consult(json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DecisionService, KeyGoesOnlyToTheJudgedHost) {
  // To the URL rule "\" ends the authority (host 127.0.0.1 at this server's
  // port); read naively the text names the other server, after a user part.
  MockUpstream other;
  routing.config.policy.zun_model = "";
  server.set_script(test_support::reply(200, json_type(), "{}"));
  routing.config.policy.zun_endpoint =
      "http://127.0.0.1:" + std::to_string(server.port()) + "\\@127.0.0.1:" + std::to_string(other.port()) + "/x";
  auto r = consult(json::object());
  // An empty object is accepted at this level, so a reply without a choice is not an error of the
  // exchange itself.
  ASSERT_TRUE(r.ok()) << r.error().full_message();
  EXPECT_EQ(other.request_count(), 0u);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(*http::find_header(server.requests()[0].headers, "authorization"), "Bearer k-1");
}

TEST_F(DecisionService, RankedPreferenceWaitsLonger) {
  use_endpoint("/decide");
  routing.config.policy.zun_model = "";
  // Selects the 8 s limit. The reply is scripted as raw text, so its Content-Length of 14 has to
  // equal the length of the JSON that follows the blank line.
  routing.config.policy.decision_preference = "speed";
  // A reply head after 2.5 s: past the balanced limit, within the 8 s one.
  server.set_script({test_support::Step::pause(std::chrono::milliseconds(2500)),
                     test_support::Step::send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                              "Content-Length: 14\r\n\r\n{\"choice\":\"x\"}")});
  auto r = consult(json::object());
  ASSERT_TRUE(r.ok()) << r.error().full_message();
  EXPECT_EQ(r->value, json({{"choice", "x"}}));
}

// Goes one level up, from the bare exchange to the whole route decision, with a pool of three
// models and the decisions endpoint as the default.
class DecideWithService : public DecisionService {
 protected:
  DecideWithService() {
    routing.config.routes = {zun_route("z", {"fast", "bal", "strong"})};
    use_endpoint("/api/alpha/decisions");
  }
  // The argument is pasted into the reply unquoted, so it must be valid JSON by itself.
  void answer(std::string route_answer) {
    server.set_script(test_support::reply(200, json_type(), "{\"answers\":{\"route\":" + route_answer + "}}"));
  }
  Result<RouteDecision> run() {
    // "velmora/z" names the route set up in the constructor.
    return velmora::test_support::run_async(
        decide_route(routing, make_input(100, "velmora/z"), *client, std::string("key")));
  }
};

TEST_F(DecideWithService, AcceptsAtHalfConfidence) {
  // Exactly at the minimum, which is inclusive. The next test uses 0.49 and is turned down.
  answer(R"({"type":"choice","choice":"strong","confidence":0.5})");
  auto d = run();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->recommendation.model_id, "strong");
  EXPECT_EQ(d->recommendation.source, "zun");
  EXPECT_EQ(d->recommendation.confidence, 0.5);
  EXPECT_EQ(d->recommendation.reason, "Zun selected a candidate using the balanced preference.");
  // The body is the Decisions form over the pool.
  const json sent = json::parse(server.requests().at(0).body);
  // One criterion is sent for each of the three candidates in the pool.
  EXPECT_EQ(sent["questions"]["route"]["criteria"].size(), 3u);
}

TEST_F(DecideWithService, BelowMinimumKeepsLocal) {
  answer(R"({"type":"choice","choice":"strong","confidence":0.49})");
  auto d = run();
  ASSERT_TRUE(d.ok());
  // The service chose "strong", but its answer is set aside completely and the local choice
  // stands.
  EXPECT_EQ(d->recommendation.model_id, "fast");
  EXPECT_EQ(d->recommendation.source, "local");
  // The reason first explains why the service was not followed, then continues with the local
  // selection's own reason.
  EXPECT_EQ(d->recommendation.reason,
            "Zun confidence 0.49 is below 0.50; used local selection. Routine request; selected the "
            "lowest-cost fast eligible model.");
}

TEST_F(DecideWithService, MissingConfidenceInStrictModeFallsBack) {
  // The strict form requires a confidence. The same omission is accepted in the chat form in the
  // next test.
  answer(R"({"type":"choice","choice":"strong"})");
  auto d = run();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->recommendation.source, "local");
  // Searching backwards from position 0 can only match at the start, so this checks the prefix and
  // leaves the rest of the text open.
  EXPECT_EQ(d->recommendation.reason.rfind("Zun unavailable or returned an invalid candidate", 0), 0u);
}

TEST_F(DecideWithService, ChatFormWithoutConfidence) {
  use_endpoint("/v1/chat/completions");
  routing.config.policy.decision_preference = "speed";
  // The reply names "up-bal" while the result is "bal": an upstream model name is accepted and
  // translated to the configured id.
  server.set_script(
      test_support::reply(200, json_type(), R"({"choices":[{"message":{"content":"{\"choice\":\"up-bal\"}"}}]})"));
  auto in = make_input(100, "velmora/z");
  // The unusual ending makes the prompt easy to search for in the sent body.
  in.prompt = "Unmistakable prompt words 7f3a";
  auto d = velmora::test_support::run_async(decide_route(routing, in, *client, std::string("key")));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->recommendation.model_id, "bal");
  // Zero stands for a confidence that was not given, and the reason says so. It is not held
  // against the minimum of 0.50.
  EXPECT_EQ(d->recommendation.confidence, 0.0);
  EXPECT_EQ(d->recommendation.reason,
            "Zun selected a candidate using the speed preference. Confidence not supplied by the "
            "decision service.");
  // The prompt is not part of what is sent.
  const std::string sent = server.requests().at(0).body;
  EXPECT_EQ(sent.find("7f3a"), std::string::npos);
  EXPECT_EQ(sent.find("\"prompt\""), std::string::npos);
  // Shows that a real request body was captured; the two absence checks above would also pass on
  // an empty string.
  EXPECT_NE(sent.find("Route an agent request."), std::string::npos);
}

TEST_F(DecideWithService, OneCandidateNeverAsks) {
  // The route still lists three ids, but only one model is configured, so there is nothing to
  // choose between.
  routing.config.models.resize(1);
  // A usable answer is prepared anyway, so an unwanted request would succeed and show up in the
  // count.
  answer(R"({"type":"choice","choice":"fast","confidence":0.9})");
  auto d = run();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(d->recommendation.source, "local");
}

TEST_F(DecideWithService, CostPreferenceRaisesTierFloorOnly) {
  routing.config.policy.decision_preference = "cost";
  // Under the cost preference the answer only sets the lowest acceptable tier. The local rule then
  // picks the model, which is why the source is local and the service's 0.9 is not reported.
  answer(R"({"type":"choice","choice":"bal","confidence":0.9})");
  auto d = run();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->recommendation.model_id, "bal") << "cheapest at or above the service's tier";
  EXPECT_EQ(d->recommendation.source, "local");
  EXPECT_EQ(d->recommendation.confidence, 0.0);
  // With a session model the service is not asked.
  routing.session_model_id = "fast";
  // The count keeps growing across runs, so the second run is compared with this value rather than
  // with zero.
  const std::size_t before = server.request_count();
  d = run();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(server.request_count(), before);
  // The earlier answer is still scripted and would have raised the tier to "bal"; the session
  // model is kept instead.
  EXPECT_EQ(d->recommendation.model_id, "fast");
}

}  // namespace
}  // namespace velmora::routing
