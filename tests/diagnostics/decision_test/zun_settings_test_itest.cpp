// The decision-service settings test against the scripted upstream: the three
// reply forms, code fences, upstream ids, confidence bounds, the two time
// limits, the key choice and that nothing is stored.

#include "diagnostics/decision_test/zun_settings_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "config/store/config_changes.h"
#include "config/store/credentials.h"
#include "support/mock_upstream.h"
#include "support/run_async_support.h"
#include "support/temp_home_support.h"

namespace velmora::diagnostics {
namespace {

using namespace std::chrono_literals;
using test_support::MockUpstream;
using test_support::RecordedRequest;
using test_support::Script;
using test_support::Step;

// The base URL is only filler here: the tests send their request to the policy's endpoint, which
// points at the mock upstream.
config::Provider provider(const std::string& id) {
  config::Provider p;
  p.id = id;
  p.name = "Provider " + id;
  p.base_url = "https://api.example.com/v1";
  p.enabled = true;
  return p;
}

// Takes both the model's own id and the upstream's id for it, because a reply may name a candidate
// by either. The name is the third value to keep apart: it is what a successful run reports. All
// models belong to provider "p", so disabling that one provider affects every candidate.
config::Model model(const std::string& id, const std::string& upstream, const std::string& name) {
  config::Model m;
  m.id = id;
  m.provider_id = "p";
  m.model_id = upstream;
  m.name = name;
  m.enabled = true;
  m.supports_tools = true;
  return m;
}

Script json_reply(const nlohmann::json& body) {
  return test_support::reply(200, {{"Content-Type", "application/json"}}, body.dump());
}

// A chat-completions reply whose message content is `content`.
Script chat_reply(const std::string& content) {
  // The brace depth matters. The JSON library turns a list made up only of string-and-value pairs
  // into an object and other lists into an array, so this nesting gives "choices" an array holding
  // one object. With one level less it would become an object.
  return json_reply({{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}});
}

// GoogleTest builds a new fixture for each test, so the store, the request count and the script
// start fresh every time. A test sets the upstream's script, edits a policy with policy() and
// passes it to outcome(), which goes through run(). The temporary home is declared first and so
// destroyed last, after the store whose database lies in it.
class ZunSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<config::ConfigStore>> opened = config::open_store(home.data_dir() / "velmora.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store = std::move(opened).value();
    ASSERT_TRUE(config::update_config(*store, [](config::AppConfig& c) {
                  c.gateway.proxy_mode = "direct";
                  c.providers = {provider("p")};
                  // Two share an upstream id, so only the ids of m1 and m2 name one candidate.
                  c.models = {model("m1", "up-one", "Model One"), model("m2", "up-two", "Model Two"),
                              model("m3", "up-same", "Model Three"), model("m4", "up-same", "Model Four")};
                }).ok());
  }

  // Edits a copy of the stored policy and never writes it back. The run therefore sees values that
  // differ from the store, as with a form that has not been saved, and a test can check afterwards
  // that the store kept its own.
  config::RoutingPolicy policy(const std::string& path, const std::string& zun_model,
                               const std::string& preference = "") {
    config::RoutingPolicy p = config::read_config(*store).policy;
    p.zun_endpoint = upstream.url(path);
    p.zun_model = zun_model;
    p.decision_preference = preference;
    return p;
  }

  // The default stands for a key the user typed. Passing nullopt means that none was typed, which
  // is not the same input as a blank string, although both are expected to fall back to the stored
  // key.
  Result<std::string> run(config::RoutingPolicy p, std::optional<std::string> key = std::string("sk-typed")) {
    return test_support::run_async(
        run_zun_settings_test(ZunTestEnv{store, blocking.get_executor()}, std::move(p), std::move(key)));
  }

  // Folds success and failure into one string so that a table needs a single expected column. The
  // "ok: " prefix keeps a returned model name from being mistaken for an error message.
  std::string outcome(config::RoutingPolicy p, std::optional<std::string> key = std::string("sk-typed")) {
    Result<std::string> r = run(std::move(p), std::move(key));
    return r.ok() ? "ok: " + *r : r.error().message;
  }

  test_support::TempHome home;
  MockUpstream upstream;
  std::shared_ptr<config::ConfigStore> store;
  boost::asio::thread_pool blocking{1};
};

// One text covers every failure of the exchange, the reply and the candidate list. The tables
// compare against it exactly, so a more specific message would fail them, and the row's label is
// what tells the cases apart.
const std::string kFailed(kZunTestFailed);

// The path and the decision model together pick the reply form: the decisions path, the chat path
// with a model, or another path with an empty model. The forms differ in what they accept.
// "up-two" belongs to m2 alone, so the chat form resolves it to Model Two while the decisions form
// refuses it; "up-same" belongs to both m3 and m4 and is refused as ambiguous.
TEST_F(ZunSettingsTest, EachReplyFormAndWhatItAccepts) {
  const std::string decisions = "/api/alpha/decisions/";
  struct Case {
    const char* label;
    std::string path;
    std::string zun_model;
    Script script;
    std::string expected;
  };
  // A fully valid answer, shared by two rows. In the row with the blank model the reply would be
  // accepted, so the failure there can only come from building the request.
  const nlohmann::json route_choice = {{"type", "choice"}, {"choice", "m2"}, {"confidence", 0.7}};
  const Case cases[] = {
      // The Decisions form: strict.
      {"decisions: id with confidence", decisions, "zun-1", json_reply({{"answers", {{"route", route_choice}}}}),
       "ok: Model Two"},
      {"decisions: missing confidence", decisions, "zun-1",
       json_reply({{"answers", {{"route", {{"type", "choice"}, {"choice", "m2"}}}}}}), kFailed},
      {"decisions: upstream id is not accepted", decisions, "zun-1",
       json_reply({{"answers", {{"route", {{"type", "choice"}, {"choice", "up-two"}, {"confidence", 0.5}}}}}}),
       kFailed},
      {"decisions: type other than choice", decisions, "zun-1",
       json_reply({{"answers", {{"route", {{"type", "text"}, {"choice", "m2"}, {"confidence", 0.5}}}}}}), kFailed},
      {"decisions: without a model the body cannot be built", decisions, " ",
       json_reply({{"answers", {{"route", route_choice}}}}), kFailed},
      // The chat form: the message content, fences removed.
      {"chat: json fence over several lines", "/v1/chat/completions", "zun-1",
       chat_reply("```json\n{\n  \"choice\": \"m1\",\n  \"confidence\": 0.9\n}\n```"), "ok: Model One"},
      {"chat: bare fence", "/v1/chat/completions", "zun-1", chat_reply("```\n{\"choice\": \"m2\"}\n``````"),
       "ok: Model Two"},
      {"chat: no fence, no confidence", "/v1/chat/completions", "zun-1", chat_reply(R"({"choice":"m1"})"),
       "ok: Model One"},
      {"chat: unique upstream id", "/v1/chat/completions", "zun-1", chat_reply(R"({"choice":"up-two"})"),
       "ok: Model Two"},
      {"chat: upstream id of two candidates", "/v1/chat/completions", "zun-1", chat_reply(R"({"choice":"up-same"})"),
       kFailed},
      {"chat: confidence 1.2", "/v1/chat/completions", "zun-1", chat_reply(R"({"choice":"m1","confidence":1.2})"),
       kFailed},
      {"chat: confidence -0.1", "/v1/chat/completions", "zun-1", chat_reply(R"({"choice":"m1","confidence":-0.1})"),
       kFailed},
      {"chat: content is not JSON", "/v1/chat/completions", "zun-1", chat_reply("m1, I think"), kFailed},
      {"chat: unknown candidate", "/v1/chat/completions", "zun-1", chat_reply(R"({"choice":"nobody"})"), kFailed},
      // No decision model: the whole reply is the decision.
      {"bare: top-level choice", "/decide", "", json_reply({{"choice", "m1"}}), "ok: Model One"},
      {"bare: under decision", "/decide", "", json_reply({{"decision", {{"choice", "m2"}}}}), "ok: Model Two"},
      {"bare: under data", "/decide", "", json_reply({{"data", {{"choice", "m1"}}}}), "ok: Model One"},
      {"bare: selected under data.decision", "/decide", "",
       json_reply({{"data", {{"decision", {{"selected", "m2"}}}}}}), "ok: Model Two"},
      {"bare: no choice at all", "/decide", "", json_reply({{"answer", "m1"}}), kFailed},
      // The exchange itself.
      {"error status", "/decide", "", test_support::reply(500, {}, R"({"choice":"m1"})"), kFailed},
      {"reply is not JSON", "/decide", "", test_support::reply(200, {}, "<html>"), kFailed},
      {"connection reset", "/decide", "", Script{Step::close()}, kFailed},
  };
  for (const Case& c : cases) {
    // Each row replaces the script before its run, since all rows share one upstream.
    upstream.set_script(c.script);
    EXPECT_EQ(outcome(policy(c.path, c.zun_model)), c.expected) << c.label;
  }
}

TEST_F(ZunSettingsTest, RequestCarriesTheSampleTheTrimmedKeyAndTheEditedPolicy) {
  upstream.set_script(chat_reply(R"({"choice":"m1"})"));
  // Read before the run, so the last check compares the store with its state before the edited
  // policy was used.
  const config::RoutingPolicy saved = config::read_config(*store).policy;
  ASSERT_EQ(outcome(policy("/v1/chat/completions", "  zun-edited  "), std::string("  sk-typed \t")), "ok: Model One");

  // Stops the test here if nothing was sent, because the next line takes the first request by
  // index.
  ASSERT_EQ(upstream.request_count(), 1u);
  const RecordedRequest r = upstream.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions");
  const std::string* authorization = http::find_header(r.headers, "authorization");
  ASSERT_NE(authorization, nullptr);
  // The key was typed with two leading spaces and a trailing space and tab; none of them may reach
  // the header.
  EXPECT_EQ(*authorization, "Bearer sk-typed");
  EXPECT_NE(r.body.find("zun-edited"), std::string::npos) << "the edited decision model is asked";
  // Every enabled model is a candidate (routes play no part), and the sample asks for tools.
  // (The routing state travels as text inside the chat request.)
  for (const char* id : {R"(\"id\":\"m1\")", R"(\"id\":\"m2\")", R"(\"id\":\"m3\")", R"(\"id\":\"m4\")"}) {
    // The raw strings keep their backslashes on purpose. The state is JSON text inside a JSON
    // string, so its quotes arrive escaped, and a search for the plain form would find nothing.
    EXPECT_NE(r.body.find(id), std::string::npos) << id;
  }

  EXPECT_EQ(config::read_config(*store).policy, saved) << "nothing is stored";
}

// The steps build on each other: first no key exists anywhere, then one is stored, then the
// endpoint is made unusable. The request count is checked along the way to show which attempts
// reached the upstream.
TEST_F(ZunSettingsTest, KeyChoiceAndChecksBeforeAnyExchange) {
  upstream.set_script(json_reply({{"choice", "m1"}}));
  EXPECT_EQ(outcome(policy("/decide", ""), std::nullopt), "Enter a Zun access key");
  EXPECT_EQ(outcome(policy("/decide", ""), std::string("   ")), "Enter a Zun access key");
  EXPECT_EQ(upstream.request_count(), 0u);

  // From here on a blank typed key is no longer an error, because the stored one takes its place.
  ASSERT_TRUE(config::set_credential(*store, config::kCloudAccount, "sk-stored").ok());
  EXPECT_EQ(outcome(policy("/decide", ""), std::string(" ")), "ok: Model One");
  ASSERT_EQ(upstream.request_count(), 1u);
  const RecordedRequest sent = upstream.requests()[0];
  const std::string* authorization = http::find_header(sent.headers, "authorization");
  ASSERT_NE(authorization, nullptr);
  EXPECT_EQ(*authorization, "Bearer sk-stored");

  config::RoutingPolicy with_user = policy("/decide", "");
  // The host is loopback, which plain HTTP may use, so the user part alone causes the refusal.
  // These runs use the default typed key, so the missing-key message cannot hide the endpoint's.
  with_user.zun_endpoint = "http://user@127.0.0.1:1/decide";
  EXPECT_EQ(outcome(with_user), "Zun endpoint must use HTTPS or loopback HTTP without embedded credentials");
  config::RoutingPolicy remote_http = policy("/decide", "");
  remote_http.zun_endpoint = "http://example.com/decide";
  EXPECT_EQ(outcome(remote_http), "Zun endpoint must use HTTPS or loopback HTTP without embedded credentials");
  // Text that is not a URL gets its own message, apart from a URL that breaks the scheme or
  // credential rule.
  config::RoutingPolicy not_url = policy("/decide", "");
  not_url.zun_endpoint = "not a url";
  EXPECT_EQ(outcome(not_url), "Invalid Zun endpoint");
  // Still the one request from the stored-key run: the three refused endpoints sent nothing.
  EXPECT_EQ(upstream.request_count(), 1u);
}

TEST_F(ZunSettingsTest, NoUsableCandidateIsTheGenericFailure) {
  // A reply that would succeed, so the failures below cannot be blamed on the upstream.
  upstream.set_script(json_reply({{"choice", "m1"}}));
  ASSERT_TRUE(config::update_config(*store, [](config::AppConfig& c) {
                for (config::Model& m : c.models) m.enabled = false;
              }).ok());
  EXPECT_EQ(outcome(policy("/decide", "")), kFailed);
  // The models are switched on again so that the disabled provider is the only reason left. Each
  // switch must be enough by itself to remove the candidates.
  ASSERT_TRUE(config::update_config(*store, [](config::AppConfig& c) {
                for (config::Model& m : c.models) m.enabled = true;
                c.providers[0].enabled = false;
              }).ok());
  EXPECT_EQ(outcome(policy("/decide", "")), kFailed);
  EXPECT_EQ(upstream.request_count(), 0u);
}

TEST_F(ZunSettingsTest, RankedPreferencesWaitEightSecondsOthersTwo) {
  // Three seconds lies between the two limits, so the same reply is too late for one group and in
  // time for the other. The pause comes first in the script, ahead of the whole reply.
  Script slow = {Step::pause(3s)};
  for (const Step& s : json_reply({{"choice", "m2"}})) slow.push_back(s);
  upstream.set_script(slow);
  struct Case {
    const char* preference;
    std::string expected;
  };
  const Case cases[] = {{"balanced", kFailed}, {"", kFailed}, {"quality", "ok: Model Two"}};
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(policy("/decide", "", c.preference)), c.expected) << c.preference;
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.expected == kFailed) {
      // The window sits around the two-second limit. Its lower end rules out a failure for some
      // quicker reason, and its upper end lies below the three-second pause, so a run that waited
      // for the reply and then failed would be caught.
      EXPECT_GE(took, 1900ms) << c.preference;
      EXPECT_LT(took, 2900ms) << c.preference;
    } else {
      // A correct answer cannot arrive before the pause is over; 100 ms are left for timer
      // tolerance.
      EXPECT_GE(took, 2900ms) << c.preference;
    }
  }
}

}  // namespace
}  // namespace velmora::diagnostics
