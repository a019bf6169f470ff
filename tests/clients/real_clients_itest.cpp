// Official client libraries (npm's openai and @google/genai, run by node as a
// child) against a running gateway whose upstream is the scripted mock: the
// translated streams and the Gemini replies are parsed by code nobody here
// wrote. The packages are installed by the `clients_npm_install` test, which
// ctest runs first (VELMORA_CLIENTS names where).
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/child_process_support.h"
#include "platform/executable_search.h"
#include "support/live_gateway_support.h"

namespace velmora::test_support {
namespace {

using nlohmann::json;
using namespace gateway::pipeline_testing;

// The limit holds for one client run, not for a whole test with its several cases.
constexpr auto kClientLimit = std::chrono::seconds(60);

// Ties one client call to the reply the mock gives it and to what must be seen at both ends.
struct ClientCase {
  const char* label;
  const char* script;    // in the clients folder
  const char* which;     // the script's case
  std::string api_type;  // the model's upstream format
  Script upstream;       // what the mock answers
  // Called after the client has exited, with its parsed output and the requests the mock recorded.
  // A failed ASSERT inside it leaves only this function, so run_case still goes on to the log
  // checks.
  std::function<void(const json& out, const std::vector<RecordedRequest>& sent)> check;
};

// An unset PATH is passed on as an empty string, because a null pointer must not be made into a
// string.
std::optional<std::string> node_path() {
  const char* path = std::getenv("PATH");
  return platform::find_executable_in("node", path ? path : "");
}

// The fallback is a relative path, so it depends on the working directory being the source root.
std::filesystem::path clients_dir() {
  const char* dir = std::getenv("VELMORA_CLIENTS");
  return dir ? dir : "tests/clients";
}

// Runs one case against a fresh gateway; the script's last output line is JSON.
void run_case(const std::string& node, const ClientCase& c) {
  SCOPED_TRACE(c.label);
  // The gateway and its mock live for this one case, so requests from an earlier case cannot upset
  // the checks on how many were sent.
  LiveGateway gw(c.api_type);
  // The reply has to be in place before the client starts, since run_child blocks this thread
  // until the client is done.
  gw.mock.set_script(c.upstream);
  const std::string script = (clients_dir() / c.script).string();
  const ChildRun run = run_child({node, script, gw.base_url(), c.which}, kClientLimit);
  // The checks go from the earliest stage to the latest. A program that never started would
  // otherwise show up only as exit code -1, with nothing to say why.
  ASSERT_TRUE(run.started) << "could not start " << node;
  ASSERT_FALSE(run.timed_out) << "no answer within the limit; stderr: " << run.err;
  ASSERT_EQ(run.exit_code, 0) << "stderr: " << run.err;
  // The newlines at the end go first; otherwise the search below would stop at the one that ends
  // the JSON and leave an empty line.
  std::string line = run.out;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // For "warn\n{}" the newline is at 4, so the text from 5 on, "{}", is kept. With a single line
  // rfind gives npos, and adding 1 wraps to 0, which keeps everything.
  line = line.substr(line.rfind('\n') + 1);
  // With exceptions turned off, bad text gives a discarded value, which the next check reports
  // together with the output.
  const json out = json::parse(line, nullptr, false);
  ASSERT_FALSE(out.is_discarded()) << "not JSON: " << run.out;
  SCOPED_TRACE("client output: " + line + "\nclient stderr: " + run.err);
  c.check(out, gw.mock.requests());
  // Every request the client made left its log row.
  EXPECT_TRUE(gw.sink->wait_for_logs(1));
  for (const config::RequestLog& log : gw.sink->logs()) EXPECT_EQ(log.status, "success") << log.endpoint;
}

// Tells two missing pieces apart: without node the tests are skipped, but with node present and
// the packages absent they fail.
class RealClients : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<std::string> node = node_path();
    // The skip returns from SetUp, so the empty optional is not dereferenced below, and the test
    // body does not run.
    if (!node) GTEST_SKIP() << "node is not installed: the official clients cannot run";
    node_ = *node;
    ASSERT_TRUE(std::filesystem::exists(clients_dir() / "node_modules"))
        << "the client packages are missing in " << clients_dir()
        << ": run ctest (its clients_npm_install test installs them) or npm ci there";
  }
  std::string node_;
};

// One upstream request, streamed, to the Messages API with the model's own id.
void expect_streamed_messages_request(const std::vector<RecordedRequest>& sent) {
  // A count of exactly one also rules out a repeated attempt by the client.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/p/v1/messages");
  const json body = json::parse(sent[0].body);
  EXPECT_EQ(body["model"], "up-m");
  EXPECT_EQ(body["stream"], true);
}

// Two recorded Messages streams are each read through both the chat and the responses helpers, so
// the same upstream events must come out right in two client formats. The lambdas that capture
// `paris` by reference run before this function ends.
TEST_F(RealClients, OpenAiStreamingHelpersParseTranslatedMessagesStreams) {
  const Script text = sse_reply(fixture("upstream/messages/stream-text-ping.sse"));
  const Script tool = sse_reply(fixture("upstream/messages/stream-tool-use.sse"));
  const json paris = {{"location", "Paris"}};
  const std::vector<ClientCase> cases = {
      {"chat stream, text", "openai_streams.mjs", "chat-text", "messages", text,
       [](const json& out, const std::vector<RecordedRequest>& sent) {
         EXPECT_EQ(out["text"], "Hello there!");
         EXPECT_EQ(out["content"], "Hello there!");
         // A lower bound is enough here: the text has to arrive in pieces, however many there are.
         EXPECT_GE(out["deltas"], 3);
         EXPECT_EQ(out["finish_reason"], "stop");
         EXPECT_TRUE(out["tool_calls"].empty());
         expect_streamed_messages_request(sent);
       }},
      {"chat stream, tool call", "openai_streams.mjs", "chat-tools", "messages", tool,
       [&](const json& out, const std::vector<RecordedRequest>& sent) {
         EXPECT_EQ(out["content"], "I'll check the current weather in Paris for you.");
         EXPECT_EQ(out["finish_reason"], "tool_calls");
         ASSERT_EQ(out["tool_calls"].size(), 1u) << out.dump();
         EXPECT_EQ(out["tool_calls"][0]["name"], "get_weather");
         EXPECT_EQ(out["tool_calls"][0]["id"], "toolu_01NRLabsLyVHZPKxbKvkfSMn");
         // Compared as JSON values, so spacing and the way the stream split the arguments do not
         // matter.
         EXPECT_EQ(out["tool_calls"][0]["arguments"], paris);
         EXPECT_EQ(out["arguments_done"], json::array({"get_weather"}));
         expect_streamed_messages_request(sent);
         // The size assertion in the helper returns only from the helper, so sent[0] needs a guard
         // of its own here.
         ASSERT_FALSE(sent.empty());
         // In the Messages format a tool's name stands directly in the tool, not under "function"
         // as in chat completions.
         EXPECT_EQ(json::parse(sent[0].body)["tools"][0]["name"], "get_weather");
       }},
      {"responses stream, text", "openai_streams.mjs", "responses-text", "messages", text,
       [](const json& out, const std::vector<RecordedRequest>& sent) {
         EXPECT_EQ(out["text"], "Hello there!");
         EXPECT_EQ(out["message_text"], "Hello there!");
         EXPECT_EQ(out["status"], "completed");
         const json& types = out["event_types"];
         // Looks only for the presence of these events; their order and any further events are
         // left open.
         for (const char* t :
              {"response.created", "response.output_text.delta", "response.output_text.done", "response.completed"}) {
           EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << t << " in " << types.dump();
         }
         EXPECT_EQ(out["usage"]["input_tokens"], 11);
         EXPECT_EQ(out["usage"]["output_tokens"], 6);
         expect_streamed_messages_request(sent);
       }},
      {"responses stream, function call", "openai_streams.mjs", "responses-tools", "messages", tool,
       [&](const json& out, const std::vector<RecordedRequest>& sent) {
         EXPECT_EQ(out["message_text"], "I'll check the current weather in Paris for you.");
         EXPECT_EQ(out["status"], "completed");
         ASSERT_EQ(out["calls"].size(), 1u) << out.dump();
         EXPECT_EQ(out["calls"][0]["name"], "get_weather");
         // The upstream id that the chat case sees as the tool call's `id` appears here as
         // `call_id`.
         EXPECT_EQ(out["calls"][0]["call_id"], "toolu_01NRLabsLyVHZPKxbKvkfSMn");
         EXPECT_EQ(out["calls"][0]["arguments"], paris);
         expect_streamed_messages_request(sent);
       }},
  };
  for (const ClientCase& c : cases) run_case(node_, c);
}

TEST_F(RealClients, GoogleGenAiTalksToTheGeminiEndpoint) {
  // Both calls name the same function, so only their arguments and order tell them apart in the
  // client's output. The arguments are JSON inside a JSON string, which the gateway has to turn
  // into objects for Gemini.
  const std::string two_calls =
      R"({"id":"c2","object":"chat.completion","created":1,"model":"up-m","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)"
      R"({"id":"call_a","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}},)"
      R"({"id":"call_b","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Rome\"}"}}]},"finish_reason":"tool_calls"}],)"
      R"("usage":{"prompt_tokens":20,"completion_tokens":9,"total_tokens":29}})";
  // The empty api_type goes with an upstream that speaks chat completions, as the target expected
  // in the first case shows.
  const std::vector<ClientCase> cases = {
      {"generateContent", "genai_calls.mjs", "generate", "",
       reply(200, json_type(), chat_reply("Hello from the gateway")),
       [](const json& out, const std::vector<RecordedRequest>& sent) {
         EXPECT_EQ(out["text"], "Hello from the gateway");
         EXPECT_EQ(out["finish_reason"], "STOP");
         EXPECT_EQ(out["usage"]["totalTokenCount"], 4);
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_EQ(sent[0].target, "/p/v1/chat/completions");
         const json body = json::parse(sent[0].body);
         EXPECT_EQ(body["model"], "up-m");
         EXPECT_EQ(body["stream"], false);
         EXPECT_EQ(body["messages"][0]["role"], "user");
       }},
      {"streamGenerateContent with function calls", "genai_calls.mjs", "stream", "", reply(200, json_type(), two_calls),
       [](const json& out, const std::vector<RecordedRequest>& sent) {
         // The upstream reply comes whole, so the client's stream holds a single chunk that
         // carries both calls.
         ASSERT_EQ(out["chunks"].size(), 1u) << out.dump();
         const json& chunk = out["chunks"][0];
         EXPECT_EQ(
             chunk["function_calls"],
             json::parse(
                 R"([{"name":"get_weather","args":{"city":"Paris"}},{"name":"get_weather","args":{"city":"Rome"}}])"));
         // The 20 is the `prompt_tokens` of the scripted reply under its Gemini name.
         EXPECT_EQ(chunk["usage"]["promptTokenCount"], 20);
         ASSERT_EQ(sent.size(), 1u);
         const json body = json::parse(sent[0].body);
         EXPECT_EQ(body["stream"], false) << "the upstream call is never streamed";
         // Equality is exact, so a detour through a 32-bit float, which turns 0.2 into about
         // 0.200000003, would fail here.
         EXPECT_EQ(body["temperature"], 0.2);
         // JSON Schema writes its types in lower case, where Gemini's own enumeration has STRING.
         EXPECT_EQ(body["tools"][0]["function"]["parameters"]["properties"]["city"]["type"], "string");
       }},
      {"countTokens", "genai_calls.mjs", "count", "", reply(200, json_type(), chat_reply()),
       [](const json& out, const std::vector<RecordedRequest>& sent) {
         // The client sends {"contents":[{"parts":[{"text":"Hello, world!"}],"role":"user"}]}:
         // 65 characters written compactly.
         EXPECT_EQ(out["total_tokens"], 16);
         // The mock has a reply ready, so an empty request list shows that the count came from the
         // gateway itself. The 16 fits a quarter of the 65 characters, 16.25, without its
         // fraction.
         EXPECT_TRUE(sent.empty()) << "counted locally";
       }},
  };
  for (const ClientCase& c : cases) run_case(node_, c);
}

}  // namespace
}  // namespace velmora::test_support
