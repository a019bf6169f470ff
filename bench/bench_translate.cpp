// Request conversion and complete-reply translation on realistic agent traffic:
// a ~200 KB coding-agent Messages request, and a 50-item upstream reply.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json/access.h"
#include "common/json/writer.h"
#include "translation/request/convert_request.h"
#include "translation/response/client_reply.h"
#include "translation/response/normalize_reply.h"

namespace {

using velmora::translation::ApiFormat;
using Json = nlohmann::json;

// Appends whole lines until at least `bytes` is reached, so the result runs over by less than one
// line. A `bytes` of 0 gives an empty string.
std::string file_text(int seed, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    // The current length serves as a suffix that differs on each line: with seed 0 the first line
    // is value_0_0 and 69 bytes long, so the second is value_0_69. The seed keeps the files of
    // different turns apart.
    out += "  int value_" + std::to_string(seed) + "_" + std::to_string(out.size()) +
           " = compute(input, options); // keep the old behaviour\n";
  }
  return out;
}

// A coding agent's request in the Messages format: cached system blocks, 24
// tools, an image, and turns of text, tool_use and tool_result (file contents).
Json agent_request() {
  // nlohmann turns a brace list into an object when each element is a pair starting with a string,
  // and into an array otherwise. Json::array states the choice outright, here and for "required"
  // and the content lists below.
  Json tools = Json::array();
  for (int i = 0; i < 24; ++i) {
    tools.push_back({{"name", "Tool" + std::to_string(i)},
                     {"description", "Does step " + std::to_string(i) + " of the work. " + std::string(300, 'd')},
                     {"input_schema",
                      {{"type", "object"},
                       {"properties",
                        {{"path", {{"type", "string"}, {"description", "Absolute path"}}},
                         {"limit", {{"type", "integer"}, {"minimum", 1}}},
                         {"flags", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
                       {"required", Json::array({"path"})}}}});
  }
  Json messages = Json::array();
  messages.push_back(
      {{"role", "user"},
       {"content",
        Json::array(
            {{{"type", "text"}, {"text", "Fix the failing build in src/."}},
             {{"type", "image"},
              {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", std::string(6000, 'A')}}}}})}});
  // The size is checked before each turn, so the history ends at or slightly above 194560 bytes. A
  // turn adds a little under 3 KB, mostly file text, which makes about 65 turns. The tools and the
  // 8000-byte system text lie outside this count and bring the body past 200 KB. Dumping the whole
  // array on each check is slow, but it happens only during setup.
  for (int turn = 0; messages.dump().size() < 190 * 1024; ++turn) {
    // One id ties the tool_use block to the tool_result that answers it in the next message; the
    // Messages format requires this match. The tool name wraps at 24, so turn 30 calls Tool6 and
    // no call names an undeclared tool.
    const std::string id = "toolu_" + std::to_string(turn);
    messages.push_back(
        {{"role", "assistant"},
         {"content",
          Json::array({{{"type", "text"}, {"text", "Reading the next file."}},
                       {{"type", "tool_use"},
                        {"id", id},
                        {"name", "Tool" + std::to_string(turn % 24)},
                        {"input", {{"path", "/src/file" + std::to_string(turn) + ".cc"}, {"limit", 400}}}}})}});
    messages.push_back(
        {{"role", "user"},
         {"content",
          Json::array({{{"type", "tool_result"},
                        {"tool_use_id", id},
                        {"content", Json::array({{{"type", "text"}, {"text", file_text(turn, 2500)}}})}}})}});
  }
  // The content here is a plain string, while the messages before it hold block arrays, so the
  // converter meets both forms the format allows.
  messages.push_back({{"role", "user"}, {"content", "Now run the tests."}});
  return {
      {"model", "claude-sonnet-4-5"},
      {"max_tokens", 32000},
      {"stream", false},
      {"system",
       Json::array({{{"type", "text"}, {"text", std::string(8000, 's')}, {"cache_control", {{"type", "ephemeral"}}}}})},
      {"tools", tools},
      {"tool_choice", {{"type", "auto"}}},
      {"messages", messages}};
}

// A Messages reply of 50 content blocks: text and tool_use alternating.
Json messages_reply() {
  Json content = Json::array();
  for (int i = 0; i < 50; ++i) {
    // Even positions are text and odd ones tool_use, 25 of each, so the ids run toolu_1, toolu_3
    // and on to toolu_49 without repeats. The last block is a tool call, which agrees with the
    // stop_reason below.
    if (i % 2 == 0) {
      content.push_back({{"type", "text"}, {"text", "Step " + std::to_string(i) + ": " + std::string(200, 't')}});
    } else {
      content.push_back(
          {{"type", "tool_use"},
           {"id", "toolu_" + std::to_string(i)},
           {"name", "Edit"},
           {"input", {{"path", "/src/a.cc"}, {"old", std::string(150, 'o')}, {"new", std::string(150, 'n')}}}});
    }
  }
  // The Messages format counts cache reads apart from input_tokens, so these figures describe a
  // prompt of 90000 tokens.
  return {{"content", content},
          {"stop_reason", "tool_use"},
          {"usage", {{"input_tokens", 50000}, {"cache_read_input_tokens", 40000}, {"output_tokens", 3000}}}};
}

// Shared body of the two benchmarks that convert to a JSON value; `upstream` is the format
// converted to, and the source is Messages in both.
void convert(benchmark::State& state, ApiFormat upstream) {
  const Json body = agent_request();
  // Measured before the loop, so neither building nor dumping the request is timed. The counter
  // shows the input size next to the time.
  state.counters["request_bytes"] = static_cast<double>(body.dump().size());
  for (auto _ : state) {
    auto converted = velmora::translation::convert_request(body, ApiFormat::messages, upstream, "up-model");
    // SkipWithError marks the run as failed and lets no further pass begin, though the current
    // pass still runs to its end.
    if (!converted.ok()) state.SkipWithError(converted.error().message.c_str());
    // Keeps the compiler from discarding a result nobody reads. `converted` is destroyed at the
    // end of each pass, so freeing it is part of the measured time.
    benchmark::DoNotOptimize(converted);
  }
}

// The benchmark registers a function that takes only the state, so thin wrappers like this one fix
// the format.
void BM_ConvertAgentRequest_MessagesToChat(benchmark::State& state) {
  convert(state, ApiFormat::chat_completions);
}
void BM_ConvertAgentRequest_MessagesToResponses(benchmark::State& state) {
  convert(state, ApiFormat::responses);
}

// The gateway's path for a Chat Completions upstream: the converted body as text.
void BM_ConvertAgentRequestText_MessagesToChat(benchmark::State& state) {
  const Json body = agent_request();
  for (auto _ : state) {
    auto converted = velmora::translation::convert_request_text(body, ApiFormat::messages, ApiFormat::chat_completions);
    if (!converted.ok()) state.SkipWithError(converted.error().message.c_str());
    // The model name enters only at this step, whereas convert_request takes it as an argument.
    // Both steps are timed, so the result covers everything up to the finished text.
    std::string text = converted->with_model("up-model");
    benchmark::DoNotOptimize(text);
  }
}

// A coding agent's typical small Messages request as it arrives: two cached
// system blocks, three tools with schemas, and a short tool-use exchange.
constexpr std::string_view kAgentMessagesText =
    R"JSON({"model":"velmora/model/bench-sse-model","max_tokens":32000,"stream":true,"temperature":1,"metadata":{"user_id":"user_bench_account_session"},"system":[{"type":"text","text":"You are a coding agent, an interactive command line tool that helps users with software engineering tasks.","cache_control":{"type":"ephemeral"}},{"type":"text","text":"Working directory: /home/dev/project. Use the tools to read and edit files; keep answers short.","cache_control":{"type":"ephemeral"}}],"tools":[{"name":"Read","description":"Reads a file from the local filesystem.","input_schema":{"type":"object","properties":{"file_path":{"type":"string","description":"The absolute path to the file to read"},"offset":{"type":"number"},"limit":{"type":"number"}},"required":["file_path"],"additionalProperties":false}},{"name":"Bash","description":"Executes a given bash command with an optional timeout.","input_schema":{"type":"object","properties":{"command":{"type":"string","description":"The command to execute"},"timeout":{"type":"number"}},"required":["command"],"additionalProperties":false}},{"name":"Edit","description":"Performs exact string replacements in files.","input_schema":{"type":"object","properties":{"file_path":{"type":"string"},"old_string":{"type":"string"},"new_string":{"type":"string"}},"required":["file_path","old_string","new_string"],"additionalProperties":false}}],"messages":[{"role":"user","content":[{"type":"text","text":"Why does the build fail in src/parser.cc?"}]},{"role":"assistant","content":[{"type":"text","text":"Let me read the file."},{"type":"tool_use","id":"toolu_01A2b3C4d5E6f7G8h9I0j","name":"Read","input":{"file_path":"/home/dev/project/src/parser.cc"}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01A2b3C4d5E6f7G8h9I0j","content":"     1\t#include \"parser.h\"\n     2\t\n     3\tint parse(const char* s) {\n     4\t  return s[0] - '0'\n     5\t}\n"},{"type":"text","text":"Fix it.","cache_control":{"type":"ephemeral"}}]}]})JSON";

// The gateway's work on that request's body for a Chat Completions upstream:
// the parsed value, its converted text, and the value freed.
void BM_ParseConvertRelease_AgentMessagesToChat(benchmark::State& state) {
  // Parsing sits inside the loop here, unlike in the benchmarks above, which reuse one prepared
  // body. Each pass therefore starts from the raw text.
  for (auto _ : state) {
    auto body = velmora::translation::parse_json_document(kAgentMessagesText);
    if (!body.ok()) state.SkipWithError(body.error().message.c_str());
    auto converted =
        velmora::translation::convert_request_text(*body, ApiFormat::messages, ApiFormat::chat_completions);
    if (!converted.ok()) state.SkipWithError(converted.error().message.c_str());
    std::string text = converted->with_model("up-model");
    benchmark::DoNotOptimize(text);
    // Comes after the last use of the body and inside the loop, so that its cost counts; the next
    // pass parses a new value.
    velmora::translation::release_json(*body);
  }
}

// Goes through both halves of reply translation: the upstream body becomes a neutral record, and
// the record becomes the reply in the `client` format. The upstream side is Messages in each case.
void translate_reply(benchmark::State& state, ApiFormat client) {
  const Json body = messages_reply();
  const velmora::translation::ToolNameContext names;
  for (auto _ : state) {
    // The id and the number are constants, so every pass translates the same input.
    auto record = velmora::translation::normalize_upstream_reply(ApiFormat::messages, body, "m",
                                                                 {"resp_0123456789abcdef0123456789abcdef", 1});
    if (!record.ok()) state.SkipWithError(record.error().message.c_str());
    auto reply = velmora::translation::build_client_reply(*record, client, names, true);
    if (!reply.ok()) state.SkipWithError(reply.error().message.c_str());
    // Serializing is timed too, as is destroying the record, the reply and the text when the pass
    // ends.
    std::string text = velmora::json::compact_json(*reply);
    benchmark::DoNotOptimize(text);
  }
}

// The format named here is the one the client receives, the opposite direction from convert(),
// where it is the one sent upstream.
void BM_Reply50Items_MessagesToChat(benchmark::State& state) {
  translate_reply(state, ApiFormat::chat_completions);
}
void BM_Reply50Items_MessagesToResponses(benchmark::State& state) {
  translate_reply(state, ApiFormat::responses);
}

// Registration runs during static initialization, before main. The unit affects only how times are
// reported.
BENCHMARK(BM_ConvertAgentRequest_MessagesToChat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertAgentRequest_MessagesToResponses)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertAgentRequestText_MessagesToChat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseConvertRelease_AgentMessagesToChat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reply50Items_MessagesToChat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reply50Items_MessagesToResponses)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
