// The diagnostic commands through the command table: the decision-service
// test, the route preview, the provider tests, the debug request and the
// debug curl with its progress, its run table and a cancel in mid-body (also
// as the page makes it, through the bridge).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "common/json/record.h"
#include "config/store/config_changes.h"
#include "config/store/credentials.h"
#include "gateway/pipeline/gemini_endpoint.h"
#include "gateway/pipeline/pipeline.h"
#include "gateway/pipeline/session_map.h"
#include "platform/fd.h"
#include "shell/bridge_server.h"
#include "shell/shell_support.h"
#include "support/fake_sink_support.h"
#include "support/mock_upstream.h"
#include "support/raw_http_support.h"

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::TestApp;
using ::velmora::test_support::MockUpstream;
using ::velmora::test_support::RecordedRequest;
using ::velmora::test_support::Script;
using ::velmora::test_support::Step;

// Turns a config record into a command argument by writing it out as text and parsing it back, so
// the tests pass commands the same key names and value forms that the serializer produces.
template <class T>
json as_json(const T& record) {
  return json::parse(::velmora::json::to_text(record));
}

// Flattens a result into one comparable string. Success is the compact JSON dump, so a string
// answer keeps its quotes ("\"Model b\"") and an empty answer reads null. A failure starts with
// "error: ", which a dumped JSON string can't do because it begins with a quote.
std::string outcome(const CommandResult& r) {
  return r.ok() ? r->dump() : "error: " + r.error().message;
}

// A port nobody listens on right now.
std::uint16_t free_port() {
  // The zeroed address leaves the port at 0, so bind makes the kernel pick an unused loopback port
  // and getsockname reads back which one. The socket is closed before returning, leaving the
  // number free for a server to bind.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A call whose progress messages are kept, run on a thread of its own.
class ProgressCall {
 public:
  // Starts the command at once. The thread keeps a reference to the app and to this object, so
  // both must outlive it; the name and arguments are moved into the thread, so the caller's copies
  // may go away.
  ProgressCall(TestApp& t, std::string name, json args) {
    CommandContext context;
    context.app = t.app;
    // Progress may arrive on another thread than the one reading the messages, hence the lock. The
    // view is copied into a string because its text need not last beyond the callback.
    context.progress = [this](std::string_view message) {
      std::lock_guard lock(mu_);
      messages_.emplace_back(message);
    };
    // The lambda is mutable so that its captured copies can be moved into the call. The promise is
    // filled after the call returns, so a caller that has the result also sees the messages
    // reported during the call.
    thread_ = std::thread([this, &t, name = std::move(name), args = std::move(args), context]() mutable {
      result_.set_value(t.call(std::move(name), std::move(args), std::move(context)));
    });
  }
  // Blocks until the command has returned. A run held open by the upstream therefore has to be
  // cancelled before the object leaves scope.
  ~ProgressCall() { thread_.join(); }

  // Returns a copy taken under the lock, so callers can walk the list while further messages are
  // added.
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Polls a fresh snapshot about every 5 ms until the predicate holds or the limit has passed. The
  // predicate runs without the lock held, so it can't hold up the progress callback. False means
  // time ran out, not that the command ended.
  bool wait_for(std::function<bool(const std::vector<std::string>&)> pred, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred(messages())) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Waits for the command to finish. It can be taken once, since get() empties the future.
  CommandResult result() { return future_.get(); }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::promise<CommandResult> result_;
  // Must stay declared after result_, because members are initialised in declaration order and
  // this one is obtained from the promise.
  std::future<CommandResult> future_ = result_.get_future();
  std::thread thread_;
};

// Fixture with one provider that points at the mock upstream, three models and a weighted rotation
// over them. The gateway isn't running after SetUp; tests that need it call serve_pipeline and
// then start_proxy, while others rely on it being stopped.
class DiagnosticsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    t.app->telemetry = sink;
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
    // half-written config.
    ASSERT_TRUE(config::update_config(*t.app->store, [this](config::AppConfig& c) {
                  config::Provider p;
                  p.id = "p";
                  p.name = "Provider p";
                  p.kind = config::ProviderKind::openai_compatible;
                  p.base_url = upstream.url("/v1");
                  p.enabled = true;
                  p.test_model = "up-test";
                  c.providers = {p};
                  // The three names of a model differ on purpose: id "b", upstream id "up-b" and
                  // display name "Model b". An expected value thus shows which of them a command
                  // used.
                  for (const char* id : {"a", "b", "c"}) {
                    config::Model m;
                    m.id = id;
                    m.provider_id = "p";
                    m.model_id = std::string("up-") + id;
                    m.name = std::string("Model ") + id;
                    m.enabled = true;
                    m.tier = config::ModelTier::balanced;
                    c.models.push_back(m);
                  }
                  config::RouteRule rr;
                  rr.id = "rr";
                  rr.name = "Rotation";
                  rr.strategy = "round_robin";
                  rr.enabled = true;
                  rr.model_ids = {"a", "b", "c"};
                  // The first number ranks a model and the second sets its share of turns. a and b
                  // lead with rank 5 and take turns 3 to 1; c has the largest share, 9, but rank 1
                  // keeps it out of the rotation.
                  rr.model_settings["a"] = {5, 3};
                  rr.model_settings["b"] = {5, 1};
                  rr.model_settings["c"] = {1, 9};
                  c.routes = {rr};
                }).ok());
    // Stored under the account name derived from the provider id. The provider tests recognise
    // this key by its value in the authorization header.
    ASSERT_TRUE(config::set_credential(*t.app->store, config::provider_account("p"), "sk-saved").ok());
  }

  // Gateway starts serve the real forwarding pipeline on a fixed port (the
  // debug tools send to the configured one).
  void serve_pipeline() {
    // The port goes into the stored config before any gateway starts, so the server and the debug
    // tools read the same number. Call this before start_proxy.
    const std::uint16_t port = free_port();
    ASSERT_TRUE(config::update_config(*t.app->store, [port](config::AppConfig& c) { c.port = port; }).ok());
    // Replaces the app's start hook, so start_proxy runs this code. It captures the fixture, which
    // must still exist whenever the hook is called.
    t.app->start_gateway = [this](std::shared_ptr<config::ConfigStore> store) {
      gateway::GatewayOptions options;
      options.telemetry = sink;
      options.forward = gateway::make_forwarder(gateway::PipelineServices{});
      options.gemini = gateway::handle_gemini_operation;
      options.new_session_map = [] { return std::make_shared<gateway::SessionMap>(); };
      options.threads = 2;
      return gateway::start_gateway_server(std::move(store), std::move(options));
    };
  }

  TestApp t;
  MockUpstream upstream;
  // Shared by the app and by the options of a gateway started through serve_pipeline, so both
  // report to the same sink.
  std::shared_ptr<::velmora::test_support::FakeSink> sink = std::make_shared<::velmora::test_support::FakeSink>();
};

TEST_F(DiagnosticsCommands, ZunSettingsTestAnswersTheChosenName) {
  // Kept to show at the end that testing a policy leaves the stored one as it was; the edits below
  // go to a copy.
  const config::RoutingPolicy saved = config::read_config(*t.app->store).policy;
  config::RoutingPolicy policy = saved;
  policy.zun_endpoint = upstream.url("/api/alpha/decisions");
  policy.zun_model = "zun-1";
  upstream.set_script(
      ::velmora::test_support::reply(200, {{"Content-Type", "application/json"}},
                                     R"({"answers":{"route":{"type":"choice","choice":"b","confidence":0.8}}})"));
  // The upstream answers with the model id "b" and the command returns that model's display name.
  // The key is typed with blanks around it and is still accepted.
  EXPECT_EQ(outcome(t.call("test_zun_settings", {{"policy", as_json(policy)}, {"apiKey", " zk "}})), "\"Model b\"");
  // Leaving the key out is refused with a message of the command's own, whereas a missing policy
  // is refused as an invalid argument.
  EXPECT_EQ(outcome(t.call("test_zun_settings", {{"policy", as_json(policy)}})), "error: Enter a Zun access key");
  EXPECT_EQ(outcome(t.call("test_zun_settings", {{"apiKey", "zk"}})),
            "error: Invalid argument `policy` for command test_zun_settings: missing required key");
  EXPECT_EQ(config::read_config(*t.app->store).policy, saved) << "nothing stored";
}

TEST_F(DiagnosticsCommands, PreviewRotatesATopPriorityRoundRobin) {
  // The requested model names the route rr from SetUp, so the rotation decides the pick and the
  // prompt text doesn't.
  json input = {{"prompt", "Refactor"},     {"endpoint", "chat/completions"},  {"requires_tools", false},
                {"requires_vision", false}, {"estimated_context_tokens", 100}, {"requested_model", "velmora/rr"}};
  std::vector<std::string> picks;
  for (int i = 0; i < 4; ++i) {
    CommandResult r = t.call("preview_route", {{"input", input}});
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Keys are collected in iteration order and compared as a list. The expected order isn't
    // alphabetical, so returning a JSON type that sorts its keys would fail here even with the
    // same fields.
    std::vector<std::string> keys;
    for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"model_id", "model_name", "provider_name", "tier", "source", "confidence",
                                              "reason", "estimated_cost", "estimated_savings"}));
    EXPECT_EQ((*r)["reason"], "Route rr: round_robin");
    picks.push_back((*r)["model_id"]);
  }
  // Four previews show that a preview moves the rotation on: a uses its three turns, then b gets
  // its one. c never appears, being of lower rank.
  EXPECT_EQ(picks, (std::vector<std::string>{"a", "a", "a", "b"}));

  input.erase("endpoint");
  const std::string refused = outcome(t.call("preview_route", {{"input", input}}));
  // rfind with position 0 tests for a prefix. The rest of the message is left open, except that it
  // must name the missing field.
  EXPECT_EQ(refused.rfind("error: Invalid argument `input` for command preview_route: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("endpoint"), std::string::npos) << refused;
  EXPECT_EQ(upstream.request_count(), 0u) << "nothing is sent to a provider";
}

TEST_F(DiagnosticsCommands, ProviderTestsPickTheSavedOrTypedKey) {
  upstream.set_script(::velmora::test_support::reply(
      200, {{"Content-Type", "application/json"}},
      R"({"choices":[{"message":{"role":"assistant","content":"OK"},"finish_reason":"stop"}]})"));
  // Ids are matched with case, so "P" doesn't find "p". No request goes out, as the list of sent
  // keys below confirms.
  EXPECT_EQ(outcome(t.call("test_provider", {{"id", "P"}})), "error: Provider not found");
  EXPECT_EQ(outcome(t.call("test_provider", {{"id", "p"}})), "\"Test request succeeded.\"");

  // A copy of the saved provider, edited without being stored, as an unsaved form would be. It
  // keeps the id "p", through which the saved key can still be found.
  config::Provider draft = config::read_config(*t.app->store).providers[0];
  draft.name = "Edited";
  // A key of blanks counts as not typed, so the saved key is used. The next call types " sk-typed
  // ", which is sent without its blanks.
  EXPECT_EQ(outcome(t.call("test_provider_draft", {{"provider", as_json(draft)}, {"apiKey", "  "}})),
            "\"Test request succeeded.\"");
  EXPECT_EQ(outcome(t.call("test_provider_draft", {{"provider", as_json(draft)}, {"apiKey", " sk-typed "}})),
            "\"Test request succeeded.\"");
  // A blank test model is refused before anything is sent, so this call adds no entry to the
  // headers compared below.
  draft.test_model = " ";
  EXPECT_EQ(outcome(t.call("test_provider_draft", {{"provider", as_json(draft)}})), "error: Enter a test model");

  std::vector<std::string> sent;
  for (const RecordedRequest& r : upstream.requests()) {
    const std::string* authorization = http::find_header(r.headers, "authorization");
    sent.push_back(authorization ? *authorization : "none");
  }
  // Five calls have been made but three requests arrived: the unknown id and the blank test model
  // stopped early. The order shows saved key, saved key for the blank entry, then the typed key.
  EXPECT_EQ(sent, (std::vector<std::string>{"Bearer sk-saved", "Bearer sk-saved", "Bearer sk-typed"}));

  // A failure detail never shows the key, however the upstream escaped it.
  upstream.set_script(::velmora::test_support::reply(401, {}, R"(bad key "sk\u002dsaved")"));
  const std::string failed = outcome(t.call("test_provider", {{"id", "p"}}));
  EXPECT_EQ(failed, "error: Provider returned HTTP 401 Unauthorized\nbad key \"[REDACTED]\"");
}

TEST_F(DiagnosticsCommands, DebugRequestPassesTheRequestsOwnMessages) {
  const json progress = {{"__channel", true}};
  struct Case {
    const char* label;
    json args;
    std::string expected;
  };
  // The gateway is stopped in all of these cases. The prompt and endpoint messages therefore show
  // that those checks come before the one for a running proxy.
  const Case cases[] = {
      {"a number as prompt is judged by the request, not the command layer",
       {{"target", "velmora/auto"}, {"endpoint", "chat/completions"}, {"prompt", 5}, {"onProgress", progress}},
       "error: Select a target and enter a prompt (maximum 32,000 bytes)"},
      {"unknown endpoint",
       {{"target", "velmora/auto"}, {"endpoint", "completions"}, {"prompt", "hi"}, {"onProgress", progress}},
       "error: Invalid API format"},
      {"gateway stopped; optional arguments null",
       {{"target", "velmora/auto"},
        {"endpoint", "chat/completions"},
        {"prompt", "hi"},
        {"history", nullptr},
        {"parameters", nullptr},
        {"sessionId", nullptr},
        {"onProgress", progress}},
       "error: Start the local proxy before testing"},
      {"no progress channel",
       {{"target", "velmora/auto"}, {"endpoint", "chat/completions"}, {"prompt", "hi"}},
       "error: Invalid argument `onProgress` for command debug_request: missing required key"},
  };
  for (const Case& c : cases) {
    ProgressCall call(t, "debug_request", c.args);
    // Taking the result first means the command has returned, so the empty message list below is
    // final and not merely early.
    EXPECT_EQ(outcome(call.result()), c.expected) << c.label;
    EXPECT_TRUE(call.messages().empty()) << c.label;
  }
}

TEST_F(DiagnosticsCommands, DebugCurlRefusalsBeforeAnyRun) {
  const json progress = {{"__channel", true}};
  const json object_body = {{"model", "p/up-a"}, {"messages", json::array()}};
  // Exactly 24 * 1,048,576 bytes. The string alone sits on the limit; wrapping it as
  // {"input":"..."} adds 12 bytes, and that takes the compact body over it.
  const std::string big(25'165'824, 'x');
  struct Case {
    const char* label;
    std::string endpoint;
    json body;
    std::string expected;
  };
  // A body that passes the shape checks is paired with each bad endpoint, so the endpoint alone
  // causes the refusal. The last case is valid throughout and gets as far as the check for a
  // running proxy.
  const Case cases[] = {
      {"leading /v1/", "/v1/chat/completions", object_body, "error: Invalid API request"},
      {"trailing slash", "chat/completions/", object_body, "error: Invalid API request"},
      {"array body", "messages", json::array({1}), "error: Invalid API request"},
      {"compact body over 24 MiB", "responses", json{{"input", big}}, "error: Request exceeds 24 MB"},
      {"gateway stopped", "chat/completions", object_body, "error: Start the local proxy before testing"},
  };
  for (const Case& c : cases) {
    ProgressCall call(t, "debug_curl",
                      {{"id", "run-1"},
                       {"endpoint", c.endpoint},
                       {"body", c.body},
                       {"headers", json::object()},
                       {"onProgress", progress}});
    EXPECT_EQ(outcome(call.result()), c.expected) << c.label;
    EXPECT_TRUE(call.messages().empty()) << c.label;
  }
  // Headers must be given even when there are none to send; the cases above pass an empty object
  // for that.
  EXPECT_EQ(
      outcome(t.call("debug_curl",
                     {{"id", "run-1"}, {"endpoint", "responses"}, {"body", object_body}, {"onProgress", progress}})),
      "error: Invalid argument `headers` for command debug_curl: missing required key");
  // Cancelling an id that isn't running succeeds quietly, so a cancel that comes too late does no
  // harm to the caller.
  EXPECT_EQ(outcome(t.call("cancel_debug_curl", {{"id", "never-ran"}})), "null");
}

TEST_F(DiagnosticsCommands, DebugCurlStreamsProgressAndStopsOnCancelMidBody) {
  serve_pipeline();
  // The upstream streams one event, then holds the body open.
  upstream.set_script(
      {::velmora::test_support::head(200, {{"Content-Type", "text/event-stream"}}),
       Step::chunk("data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
                   "\"delta\":{\"content\":\"Hel\"}}]}\n\n"),
       Step::hang()});
  ASSERT_EQ(outcome(t.call("start_proxy")).rfind("error", 0), std::string::npos);
  // The model is addressed as provider id and upstream model id, "p/up-a", which bypasses the
  // rotation. The extra pair of braces around the message makes a list holding one object.
  const json args = {
      {"id", "run-7"},
      {"endpoint", "chat/completions"},
      {"body", {{"model", "p/up-a"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}},
      {"headers", {{"x-velmora-session-id", "debug-session"}}},
      {"onProgress", {{"__channel", true}}}};
  {
    ProgressCall call(t, "debug_curl", args);
    // Waiting for a "bytes" message makes sure the cancel below hits a run whose body has begun,
    // and not one that is still connecting.
    ASSERT_TRUE(call.wait_for([](const auto& m) {
      for (const std::string& message : m) {
        if (message.find("\"bytes\"") != std::string::npos) return true;
      }
      return false;
    })) << "a body chunk arrived";
    const std::vector<std::string> seen = call.messages();
    EXPECT_EQ(seen.front(), R"({"started":true})");
    // The second message carries status and headers, between the started message and the first
    // body chunk. at() throws if it is absent instead of reading past the end.
    const json head = json::parse(seen.at(1));
    EXPECT_EQ(head["status"], 200);
    EXPECT_TRUE(head.contains("headers"));

    // Same id while the first run is still open: the second call is refused, and the first stays
    // in place to be cancelled on the next line.
    EXPECT_EQ(outcome(t.call("debug_curl", args)), "error: Request is already running");
    EXPECT_EQ(outcome(t.call("cancel_debug_curl", {{"id", "run-7"}})), "null");
    // The cancel itself answers null; the stop shows up as the error of the cancelled call.
    EXPECT_EQ(outcome(call.result()), "error: Request stopped");
  }
  ASSERT_TRUE(upstream.wait_for_peer_closes(1, 5s)) << "the abandoned exchange let go of the upstream";

  // The id can be used again, and a finished run answers the reply.
  upstream.set_script(::velmora::test_support::reply(
      200, {{"Content-Type", "application/json"}},
      R"({"id":"c2","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Hi"},)"
      R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"));
  // Keeps the id run-7, so success also proves that the cancelled run gave it up. Dropping
  // "stream" asks for a single JSON reply, matching the new script.
  json plain = args;
  plain["body"].erase("stream");
  CommandResult done = t.call("debug_curl", plain);
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ((*done)["status"], 200);
  for (const char* key : {"body", "elapsed_ms", "headers", "status", "telemetry"}) {
    EXPECT_TRUE(done->contains(key)) << key;
  }
  ASSERT_EQ(outcome(t.call("stop_proxy")).rfind("error", 0), std::string::npos);
}

// Reads from `fd` until `text` arrived, the peer closed or the time ran out.
std::string read_until(int fd, std::string_view text, std::chrono::milliseconds limit = 5s) {
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + limit;
  // Searches all bytes so far, not just the latest read, so a text split across two reads is still
  // found.
  while (seen.find(text) == std::string::npos) {
    // Recomputed on each pass so that many small reads share one deadline. Less than a millisecond
    // left rounds down to 0 and ends the loop.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd watch{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // wait again.
    if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return seen;
}

TEST_F(DiagnosticsCommands, DebugCurlThroughTheBridgeStreamsProgressLinesAndAnswersTheCancel) {
  serve_pipeline();
  upstream.set_script(
      {::velmora::test_support::head(200, {{"Content-Type", "text/event-stream"}}),
       Step::chunk("data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
                   "\"delta\":{\"content\":\"Hel\"}}]}\n\n"),
       Step::hang()});
  ASSERT_EQ(outcome(t.call("start_proxy")).rfind("error", 0), std::string::npos);

  const std::string token(64, 'a');
  BridgeSettings settings;
  settings.token = token;
  // The bridge is given the same app as the direct calls, so a run started over HTTP and its
  // cancel meet in the same state.
  auto started =
      BridgeServer::start(*t.app->executors, settings, t.app,
                          std::make_shared<const CommandTable>(build_command_table()), std::make_shared<EventHub>());
  ASSERT_TRUE(started.ok()) << started.error().message;
  std::unique_ptr<BridgeServer> bridge = std::move(*started);
  const std::uint16_t port = bridge->port();
  // Builds a complete HTTP request by hand. The content length counts the bytes of the body, and
  // the token must match the one in the settings.
  auto invoke = [&](const std::string& body) {
    return "POST /__velmora/invoke HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
           "\r\ncontent-type: application/json\r\nx-velmora-token: " + token +
           "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const json call = {
      {"cmd", "debug_curl"},
      {"args",
       {{"id", "page-run"},
        {"endpoint", "chat/completions"},
        {"body", {{"model", "p/up-a"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}},
        {"headers", json::object()},
        {"onProgress", {{"__channel", true}}}}}};

  platform::Fd page(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(::connect(page.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(platform::write_fully(page.get(), invoke(call.dump())), 0);
  // Stops at the first body chunk and leaves the connection open, since the answer to this request
  // is still being written.
  const std::string before_cancel = read_until(page.get(), "\"bytes\"");
  // Progress lines come as they happen, the started line first.
  const std::size_t started_at = before_cancel.find(R"({"progress":{"started":true}})");
  const std::size_t status_at = before_cancel.find(R"("status":200)");
  // These are fatal because the order comparison below means nothing if either position is npos.
  ASSERT_NE(started_at, std::string::npos) << before_cancel;
  ASSERT_NE(status_at, std::string::npos) << before_cancel;
  EXPECT_LT(started_at, status_at);
  ASSERT_NE(before_cancel.find("\"bytes\""), std::string::npos) << "a body chunk was reported mid-stream";
  EXPECT_EQ(before_cancel.find("\"ok\""), std::string::npos) << "no answer while the body is still open";

  const json cancel = {{"cmd", "cancel_debug_curl"}, {"args", {{"id", "page-run"}}}};
  // The cancel travels on a connection of its own, as the first one is still taken up by the
  // running request.
  std::optional<::velmora::test_support::RawReply> cancelled =
      ::velmora::test_support::round_trip(port, invoke(cancel.dump()));
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->body, "{\"ok\":null}\n");
  // Back on the first connection, which now ends with the error line for the stopped run in place
  // of an "ok" line.
  const std::string after_cancel = read_until(page.get(), R"({"error":"Request stopped"})");
  EXPECT_NE(after_cancel.find(R"({"error":"Request stopped"})"), std::string::npos) << after_cancel;
  EXPECT_TRUE(upstream.wait_for_peer_closes(1, 5s)) << "the abandoned exchange let go of the upstream";
  bridge->stop();
  ASSERT_EQ(outcome(t.call("stop_proxy")).rfind("error", 0), std::string::npos);
}

}  // namespace
}  // namespace velmora::shell
