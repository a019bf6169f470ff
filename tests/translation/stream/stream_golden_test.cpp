// Every recorded upstream stream converted for every client format: the client
// events must follow the client format's rules, carry exactly the text and tool
// calls of the upstream stream, and not depend on how the bytes were chunked.

#include <algorithm>
#include <map>

#include "translation/stream/stream_fixtures.h"
#include "translation/stream/stream_test_support.h"

namespace velmora::translation {
namespace {

using Json = nlohmann::json;
using test_support::RebuiltReply;
using test_support::RebuiltToolCall;

// Short names used in the parameterized test names and trace messages, so each stays plain
// letters. The switch has no default, and the return after it serves only values outside the three
// enumerators.
const char* format_name(ApiFormat f) {
  switch (f) {
    case ApiFormat::chat_completions:
      return "chat";
    case ApiFormat::responses:
      return "responses";
    case ApiFormat::messages:
      return "messages";
  }
  return "?";
}

// What the upstream stream says, read straight from its events: the oracle the
// converted client stream is compared with.
struct UpstreamContent {
  // Texts and tool calls sit in separate lists, each in order of first appearance. How the two
  // kinds interleave isn't kept here; the outline comparison covers that.
  std::vector<std::string> texts;
  std::vector<RebuiltToolCall> tool_calls;
};

// Walks the raw stream text by itself rather than through the converter, so a converter mistake
// can't appear on both sides of the comparison.
UpstreamContent read_upstream_content(ApiFormat upstream, const std::string& body) {
  UpstreamContent content;
  // These map an upstream index, kept as text, to a position in the result lists. The lists, not
  // the maps, carry the order: as string keys "10" would sort before "2".
  std::map<std::string, std::size_t> text_slot, tool_slot;
  auto text = [&](const std::string& key, const std::string& piece) {
    // An empty piece must not open a text entry, otherwise a chat delta with "content":"" ahead of
    // a tool call would add a text that the rebuilt reply is not expected to have.
    if (piece.empty()) return;
    if (!text_slot.count(key)) {
      text_slot[key] = content.texts.size();
      content.texts.emplace_back();
    }
    content.texts[text_slot[key]] += piece;
  };
  // The first call for a key opens the tool call and fixes its id and name; later calls only
  // append to the arguments. That is why argument deltas can pass empty strings for both, as long
  // as the opening event came first.
  auto tool = [&](const std::string& key, const Json& id, const Json& name, const std::string& args) {
    if (!tool_slot.count(key)) {
      tool_slot[key] = content.tool_calls.size();
      content.tool_calls.push_back({id.get<std::string>(), name.get<std::string>(), ""});
    }
    content.tool_calls[tool_slot[key]].arguments += args;
  };
  std::size_t pos = 0;
  // Each payload has to fit on one "data: " line. After a match the search resumes at the end of
  // that line, so the same characters inside a payload are not taken for a new event. A last line
  // without a newline is read to the end of the body, and the next search from npos ends the loop.
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    const std::size_t end = body.find('\n', pos);
    const std::string data = body.substr(pos + 6, end - pos - 6);
    // Advance before the "[DONE]" check, since its continue would otherwise find the same line
    // again forever.
    pos = end;
    // The terminator is not JSON, and the parse below throws on anything that isn't.
    if (data == "[DONE]") continue;
    const Json e = Json::parse(data);
    const std::string type = e.value("type", "");
    if (upstream == ApiFormat::chat_completions) {
      for (const Json& choice : e["choices"]) {
        const Json& delta = choice["delta"];
        // The constant key gathers all chat text into one entry, even when tool calls come in
        // between. The is_string test passes over deltas whose content is null.
        if (delta.contains("content") && delta["content"].is_string()) text("text", delta["content"]);
        for (const Json& call : delta.value("tool_calls", Json::array())) {
          // Later fragments of a chat tool call can lack id and name, so the call's index is what
          // ties them to the opening chunk; the "" defaults are then ignored by the lambda.
          const std::string key = call["index"].dump();
          tool(key, call.value("id", Json("")), call["function"].value("name", Json("")),
               call["function"].value("arguments", ""));
        }
      }
    } else if (upstream == ApiFormat::messages) {
      // Events without an index get an empty key, and the branches below read only block events.
      // Thinking and signature deltas match no branch, so they leave no trace in the expected
      // content.
      const std::string key = e.contains("index") ? e["index"].dump() : "";
      if (type == "content_block_start" && e["content_block"]["type"] == "tool_use") {
        tool(key, e["content_block"]["id"], e["content_block"]["name"], "");
      } else if (type == "content_block_delta" && e["delta"]["type"] == "text_delta") {
        text(key, e["delta"]["text"]);
      } else if (type == "content_block_delta" && e["delta"]["type"] == "input_json_delta") {
        tool(key, "", "", e["delta"]["partial_json"]);
      }
    } else {
      const std::string key = e.contains("output_index") ? e["output_index"].dump() : "";
      // Only the delta events are collected. The matching done events repeat the full text or
      // arguments, and adding those would double the content.
      if (type == "response.output_text.delta") text(key, e["delta"]);
      if (type == "response.output_item.added" && e["item"]["type"] == "function_call") {
        tool(key, e["item"]["call_id"], e["item"]["name"], "");
      }
      if (type == "response.function_call_arguments.delta") tool(key, "", "", e["delta"]);
    }
  }
  return content;
}

// One recorded stream: its upstream format and the outputs it streams, in the
// order they open, as "text*N" (a text output with N deltas) or "tool*N" (a
// tool call with N argument fragments). The expected client events of every
// client format follow from that by the client format's event table.
struct GoldenStream {
  const char* fixture;
  ApiFormat upstream;
  std::vector<std::string> outputs;
};

struct GoldenCase {
  GoldenStream stream;
  ApiFormat client;
};

// Parsed form of one "text*N" or "tool*N" entry; deltas is the N.
struct Output {
  bool tool = false;
  std::size_t deltas = 0;
};

std::vector<Output> parse_outputs(const std::vector<std::string>& outputs) {
  std::vector<Output> parsed;
  for (const std::string& o : outputs) {
    const std::size_t star = o.find('*');
    // For "tool*11" star is 4, so the prefix "tool" sets the flag and "11" becomes the count. Any
    // other prefix counts as text. Without a star, npos + 1 wraps to 0 and stoul throws on the
    // word, so a malformed entry fails loudly.
    parsed.push_back({o.substr(0, star) == "tool", std::stoul(o.substr(star + 1))});
  }
  return parsed;
}

// Appends n copies of the label; zero adds nothing, which fits an output that opens without any
// delta.
void repeat(std::vector<std::string>& labels, const std::string& label, std::size_t n) {
  labels.insert(labels.end(), n, label);
}

// The event labels the client must see for these outputs, as event_outline
// names them, then run-length shortened the same way.
std::string expected_outline(const std::vector<Output>& outputs, ApiFormat client) {
  std::vector<std::string> labels;
  const bool any_tool = std::any_of(outputs.begin(), outputs.end(), [](const Output& o) { return o.tool; });
  switch (client) {
    case ApiFormat::chat_completions: {
      labels.push_back("role+content");
      // Counts tool calls only, because chat numbers them separately from text: "text*2", "tool*4"
      // gives tool:0, not tool:1.
      std::size_t ordinal = 0;
      for (const Output& o : outputs) {
        if (!o.tool) {
          repeat(labels, "content", o.deltas);
          continue;
        }
        const std::string index = std::to_string(ordinal++);
        labels.push_back("tool:" + index);
        repeat(labels, "args:" + index, o.deltas);
      }
      // One tool call anywhere decides the finish reason, even if text follows it.
      labels.push_back(any_tool ? "finish:tool_calls" : "finish:stop");
      labels.push_back("usage");
      labels.push_back("[DONE]");
      break;
    }
    case ApiFormat::responses:
      labels = {"response.created", "response.in_progress"};
      for (const Output& o : outputs) {
        labels.push_back("response.output_item.added");
        if (o.tool) {
          repeat(labels, "response.function_call_arguments.delta", o.deltas);
        } else {
          labels.push_back("response.content_part.added");
          repeat(labels, "response.output_text.delta", o.deltas);
        }
      }
      // Outputs stay open until the upstream ends, so the closing events form a second pass in
      // opening order instead of following each output's deltas. With text then tool, both are
      // added before the first done event.
      for (const Output& o : outputs) {
        if (o.tool) {
          labels.push_back("response.function_call_arguments.done");
        } else {
          labels.push_back("response.output_text.done");
          labels.push_back("response.content_part.done");
        }
        labels.push_back("response.output_item.done");
      }
      labels.push_back("response.completed");
      break;
    case ApiFormat::messages:
      labels.push_back("message_start");
      for (const Output& o : outputs) {
        labels.push_back("content_block_start");
        repeat(labels, "content_block_delta", o.deltas);
      }
      // All blocks close together at the end, so two outputs give "content_block_stop*2" after the
      // last delta.
      repeat(labels, "content_block_stop", outputs.size());
      labels.push_back("message_delta");
      labels.push_back("message_stop");
      break;
  }
  std::string outline;
  // Collapses runs of equal neighbours: content, content, tool:0 becomes "content*2, tool:0". Only
  // adjacent labels merge, so the order of events still shows, and a single label gets no count.
  for (std::size_t i = 0; i < labels.size();) {
    std::size_t j = i;
    while (j < labels.size() && labels[j] == labels[i]) ++j;
    if (!outline.empty()) outline += ", ";
    outline += labels[i] + (j - i > 1 ? "*" + std::to_string(j - i) : "");
    i = j;
  }
  return outline;
}

// The finish value that check_client_stream rebuilds, in the client format's own words. Responses
// reports "completed" with or without tool calls; the other two tell them apart.
std::string expected_finish(const std::vector<Output>& outputs, ApiFormat client) {
  const bool any_tool = std::any_of(outputs.begin(), outputs.end(), [](const Output& o) { return o.tool; });
  switch (client) {
    case ApiFormat::chat_completions:
      return any_tool ? "tool_calls" : "stop";
    case ApiFormat::responses:
      return "completed";
    case ApiFormat::messages:
      return any_tool ? "tool_use" : "end_turn";
  }
  return "";
}

// The builder itself, checked on two sequences written out in full.
TEST(GoldenOutline, BuildsTheClientEventTable) {
  const std::vector<Output> text_then_tool = parse_outputs({"text*2", "tool*4"});
  EXPECT_EQ(expected_outline(text_then_tool, ApiFormat::chat_completions),
            "role+content, content*2, tool:0, args:0*4, finish:tool_calls, usage, [DONE]");
  EXPECT_EQ(expected_outline(text_then_tool, ApiFormat::responses),
            "response.created, response.in_progress, response.output_item.added, "
            "response.content_part.added, response.output_text.delta*2, "
            "response.output_item.added, response.function_call_arguments.delta*4, "
            "response.output_text.done, response.content_part.done, response.output_item.done, "
            "response.function_call_arguments.done, response.output_item.done, response.completed");
  EXPECT_EQ(expected_outline(parse_outputs({"tool*11", "tool*9"}), ApiFormat::messages),
            "message_start, content_block_start, content_block_delta*11, content_block_start, "
            "content_block_delta*9, content_block_stop*2, message_delta, message_stop");
  EXPECT_EQ(expected_outline(parse_outputs({"text*1"}), ApiFormat::messages),
            "message_start, content_block_start, content_block_delta, content_block_stop, "
            "message_delta, message_stop");
}

// Carries no state of its own; it exists to bind the GoldenCase parameter to the test below.
class RecordedStreams : public ::testing::TestWithParam<GoldenCase> {};

// Checks from the outside in: the run succeeds, chunking changes nothing, the event sequence
// matches the table, then the rebuilt content matches the upstream's. The outline catches
// misplaced or missing events, the content comparison catches wrong payloads inside well-placed
// ones.
TEST_P(RecordedStreams, ConvertFaithfullyForEveryClient) {
  const GoldenCase& c = GetParam();
  const GoldenStream& s = c.stream;
  const std::string body = test_support::read_upstream_fixture(s.fixture);
  const test_support::StreamRun run = test_support::run_stream(s.upstream, c.client, body);
  ASSERT_EQ(run.error, "");
  ASSERT_TRUE(run.finished);

  // One byte at a time puts a chunk boundary inside every line, field name and blank-line
  // separator; 7 and 100 put them at shifting places. The output must be byte-identical, not
  // merely equivalent.
  for (std::size_t chunk : {1, 7, 100}) {
    EXPECT_EQ(test_support::run_stream(s.upstream, c.client, body, chunk).text, run.text)
        << "chunks of " << chunk << " bytes";
  }

  const auto events = test_support::read_client_events(run.text);
  const std::vector<Output> outputs = parse_outputs(s.outputs);
  EXPECT_EQ(test_support::event_outline(events, c.client), expected_outline(outputs, c.client));
  const RebuiltReply rebuilt = test_support::check_client_stream(events, c.client);
  EXPECT_EQ(rebuilt.finish, expected_finish(outputs, c.client));

  UpstreamContent expected = read_upstream_content(s.upstream, body);
  // Chat deltas carry no text block boundaries, so several upstream texts reach that client as
  // one. Expected texts "a" and "b" become the single "ab"; the other clients keep them apart.
  if (c.client == ApiFormat::chat_completions && expected.texts.size() > 1) {
    std::string joined;
    for (const std::string& t : expected.texts) joined += t;
    expected.texts = {joined};
  }
  EXPECT_EQ(rebuilt.texts, expected.texts);
  // Must be fatal, since the loop indexes both lists by the expected size.
  ASSERT_EQ(rebuilt.tool_calls.size(), expected.tool_calls.size());
  for (std::size_t i = 0; i < expected.tool_calls.size(); ++i) {
    EXPECT_EQ(rebuilt.tool_calls[i].id, expected.tool_calls[i].id);
    EXPECT_EQ(rebuilt.tool_calls[i].name, expected.tool_calls[i].name);
    // The streamed fragments assemble into the same JSON value.
    const Json args = Json::parse(rebuilt.tool_calls[i].arguments, nullptr, false);
    // The parse above runs with exceptions off, so broken JSON comes back as a discarded value and
    // the failure can print the raw arguments.
    ASSERT_FALSE(args.is_discarded()) << rebuilt.tool_calls[i].arguments;
    // Values are compared, not text, so spacing and key order may differ. A call that streamed no
    // arguments must reach the client as an empty object, and parsing an empty string here would
    // throw.
    EXPECT_EQ(args, Json::parse(expected.tool_calls[i].arguments.empty() ? "{}" : expected.tool_calls[i].arguments));
  }
}

constexpr ApiFormat kChat = ApiFormat::chat_completions;
constexpr ApiFormat kResp = ApiFormat::responses;
constexpr ApiFormat kMsg = ApiFormat::messages;

// The counts are the deltas a client should receive, so they must be updated whenever a fixture is
// recorded again. The thinking fixtures list only their text output: thinking must add no event or
// block for any client, Messages included.
const GoldenStream kGoldenStreams[] = {
    {"chat-completions/stream-text.sse", kChat, {"text*30"}},
    {"chat-completions/stream-text-include-usage.sse", kChat, {"text*8"}},
    {"chat-completions/stream-parallel-tool-calls.sse", kChat, {"tool*11", "tool*9"}},
    {"chat-completions/stream-tool-call-include-usage.sse", kChat, {"tool*5"}},
    {"messages/stream-text-ping.sse", kMsg, {"text*3"}},
    {"messages/stream-text-padded.sse", kMsg, {"text*1"}},
    {"messages/stream-thinking-signature.sse", kMsg, {"text*95"}},
    {"messages/stream-redacted-thinking.sse", kMsg, {"text*15"}},
    {"messages/stream-tool-use.sse", kMsg, {"text*2", "tool*4"}},
    {"responses/stream-text.sse", kResp, {"text*6"}},
    {"responses/stream-function-call-2025-03.sse", kResp, {"tool*5"}},
    {"responses/stream-reasoning-summary-function-call.sse", kResp, {"tool*13"}},
};

// Crosses 12 streams with 3 clients into 36 cases, including those where client and upstream share
// a format.
std::vector<GoldenCase> every_client_of_every_stream() {
  std::vector<GoldenCase> cases;
  for (const GoldenStream& s : kGoldenStreams) {
    for (ApiFormat client : {kChat, kResp, kMsg}) cases.push_back({s, client});
  }
  return cases;
}

// Test names must be unique and hold only letters, digits and underscores.
// "messages/stream-tool-use.sse" for a chat client becomes "messages_tool_use_to_chat". The
// upstream prefix is needed because both chat and Responses have a "stream-text.sse".
INSTANTIATE_TEST_SUITE_P(Streams, RecordedStreams, ::testing::ValuesIn(every_client_of_every_stream()),
                         [](const auto& info) {
                           std::string name = info.param.stream.fixture;
                           name = std::string(format_name(info.param.stream.upstream)) + "_" +
                                  name.substr(name.find("stream-") + 7);
                           name = name.substr(0, name.find('.'));
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name + "_to_" + format_name(info.param.client);
                         });

// A chat upstream streams all its text under one output, so text that comes
// after a tool call goes back to the text output opened first: a Messages
// client sees block 0 take deltas after block 1 opened, a Responses client sees
// output 0 take deltas after output 1 was added.
TEST(InterleavedChatStream, TextAfterAToolCallGoesBackToTheFirstOutput) {
  // Stops right after the "delta" key, so each raw string below supplies the delta object and then
  // closes the choice and the chunk.
  const std::string head =
      R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":)";
  const std::string body =
      head +
      R"({"role":"assistant","content":"Let me "},"finish_reason":null}]})"
      "\n\n" +
      head +
      R"({"content":"check."},"finish_reason":null}]})"
      "\n\n" +
      head +
      R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"lookup","arguments":""}}]},"finish_reason":null}]})"
      "\n\n" +
      head +
      R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":"}}]},"finish_reason":null}]})"
      "\n\n" +
      head +
      R"({"tool_calls":[{"index":0,"function":{"arguments":"\"x\"}"}}]},"finish_reason":null}]})"
      "\n\n" +
      head +
      R"({"content":" Done"},"finish_reason":null}]})"
      "\n\n" +
      head +
      R"({"content":" now."},"finish_reason":null}]})"
      "\n\n" +
      head +
      R"({},"finish_reason":"tool_calls"}]})"
      "\n\ndata: [DONE]\n\n";

  struct Row {
    ApiFormat client;
    const char* outline;
    // The JSON key under which this client's delta events name their output.
    const char* index_key;
    std::vector<int> delta_indexes;  // output of each delta event, in order
    const char* finish;
  };
  // The six deltas are "Let me ", "check.", two argument fragments, " Done" and " now.", hence
  // indexes 0, 0, 1, 1, 0, 0. The opening tool chunk has empty arguments and yields no delta. In
  // the Messages outline arguments and text share one label and merge into "*4", so only the
  // indexes show that the last two return to block 0.
  const Row rows[] = {
      {kMsg,
       "message_start, content_block_start, content_block_delta*2, content_block_start, "
       "content_block_delta*4, content_block_stop*2, message_delta, message_stop",
       "index",
       {0, 0, 1, 1, 0, 0},
       "tool_use"},
      {kResp,
       "response.created, response.in_progress, response.output_item.added, "
       "response.content_part.added, response.output_text.delta*2, response.output_item.added, "
       "response.function_call_arguments.delta*2, response.output_text.delta*2, "
       "response.output_text.done, response.content_part.done, response.output_item.done, "
       "response.function_call_arguments.done, response.output_item.done, response.completed",
       "output_index",
       {0, 0, 1, 1, 0, 0},
       "completed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(format_name(row.client));
    const test_support::StreamRun run = test_support::run_stream(kChat, row.client, body);
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(test_support::run_stream(kChat, row.client, body, 1).text, run.text) << "byte by byte";
    const auto events = test_support::read_client_events(run.text);
    EXPECT_EQ(test_support::event_outline(events, row.client), row.outline);
    std::vector<int> indexes;
    for (const auto& e : events) {
      const bool delta = row.client == kMsg ? e.name == "content_block_delta"
                                            : (e.name == "response.output_text.delta" ||
                                               e.name == "response.function_call_arguments.delta");
      if (delta) indexes.push_back(e.json[row.index_key].get<int>());
    }
    EXPECT_EQ(indexes, row.delta_indexes);
    const RebuiltReply rebuilt = test_support::check_client_stream(events, row.client);
    // One entry, not two: a converter that opened a new output after the tool call would fail
    // here.
    EXPECT_EQ(rebuilt.texts, std::vector<std::string>{"Let me check. Done now."});
    ASSERT_EQ(rebuilt.tool_calls.size(), 1u);
    EXPECT_EQ(rebuilt.tool_calls[0].id, "call_1");
    EXPECT_EQ(rebuilt.tool_calls[0].name, "lookup");
    EXPECT_EQ(Json::parse(rebuilt.tool_calls[0].arguments), Json::parse(R"({"q":"x"})"));
    EXPECT_EQ(rebuilt.finish, row.finish);
  }
}

// A custom tool (the request declared "apply_patch" as one) reaches a Responses
// client as a custom tool call: no argument deltas while it streams, the whole
// input twice at the close, whatever format the upstream streamed it in.
TEST(CustomToolStreams, ReachAResponsesClientAsCustomToolCalls) {
  struct Row {
    const char* label;
    ApiFormat upstream;
    std::string body;
    const char* outline;
  };
  // Leaves out id, model and created, so the chat row also shows that conversion works without
  // them.
  const std::string chat_head = R"(data: {"choices":[{"index":0,"delta":)";
  // Both rows split the tool input across fragments, yet expect a single input delta. In the
  // Messages row the text arrives whole in content_block_start, with no delta of its own, and must
  // still reach the client as one output_text.delta.
  const Row rows[] = {
      {"chat", kChat,
       chat_head +
           R"({"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"apply_patch","arguments":""}}]}}]})"
           "\n\n" +
           chat_head +
           R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"input\":\"*** Begin"}}]}}]})"
           "\n\n" +
           chat_head +
           R"({"tool_calls":[{"index":0,"function":{"arguments":" Patch\"}"}}]}}]})"
           "\n\n" +
           chat_head +
           R"({},"finish_reason":"tool_calls"}]})"
           "\n\ndata: [DONE]\n\n",
       "response.created, response.in_progress, response.output_item.added, "
       "response.custom_tool_call_input.delta, response.custom_tool_call_input.done, "
       "response.output_item.done, response.completed"},
      {"messages", kMsg,
       "event: message_start\n"
       R"(data: {"type":"message_start","message":{"usage":{"input_tokens":9,"output_tokens":1}}})"
       "\n\n"
       "event: content_block_start\n"
       R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":"Patching."}})"
       "\n\n"
       "event: content_block_stop\n"
       R"(data: {"type":"content_block_stop","index":0})"
       "\n\n"
       "event: content_block_start\n"
       R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"apply_patch","input":{}}})"
       "\n\n"
       "event: content_block_delta\n"
       R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"input\":"}})"
       "\n\n"
       "event: content_block_delta\n"
       R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"*** Begin Patch\"}"}})"
       "\n\n"
       "event: content_block_stop\n"
       R"(data: {"type":"content_block_stop","index":1})"
       "\n\n"
       "event: message_delta\n"
       R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":12}})"
       "\n\n"
       "event: message_stop\n"
       R"(data: {"type":"message_stop"})"
       "\n\n",
       "response.created, response.in_progress, response.output_item.added, "
       "response.content_part.added, response.output_text.delta, response.output_item.added, "
       "response.output_text.done, response.content_part.done, response.output_item.done, "
       "response.custom_tool_call_input.delta, response.custom_tool_call_input.done, "
       "response.output_item.done, response.completed"},
  };
  // The upstream events look like ordinary function calls; this set is what marks the name as
  // custom, so both runs below need it.
  ToolNameContext tools;
  tools.custom_tools.insert("apply_patch");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const test_support::StreamRun run = test_support::run_stream(row.upstream, kResp, row.body, 0, tools);
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(test_support::run_stream(row.upstream, kResp, row.body, 1, tools).text, run.text);
    const auto events = test_support::read_client_events(run.text);
    EXPECT_EQ(test_support::event_outline(events, kResp), row.outline);
    const RebuiltReply rebuilt = test_support::check_client_stream(events, kResp);
    ASSERT_EQ(rebuilt.tool_calls.size(), 1u);
    EXPECT_EQ(rebuilt.tool_calls[0].name, "apply_patch");
    // The upstream arguments are the object {"input":"*** Begin Patch"}; the client gets the bare
    // string inside, so this compares plain text instead of parsing JSON.
    EXPECT_EQ(rebuilt.tool_calls[0].arguments, "*** Begin Patch");
    EXPECT_EQ(rebuilt.finish, "completed");
    // The last event, response.completed, repeats the full output list, so the call is checked
    // there as well as in the streamed events.
    const Json& output = events.back().json["response"]["output"];
    ASSERT_FALSE(output.empty());
    const Json& call = output.back();
    EXPECT_EQ(call["type"], "custom_tool_call");
    EXPECT_EQ(call["input"], "*** Begin Patch");
    // The suffix is the call's position in the output list: 0 in the chat row, where it stands
    // alone, and 1 in the Messages row, where the text comes first.
    EXPECT_EQ(call["id"], "ctc_" + std::string(test_support::kStreamReplyId) + "_" + std::to_string(output.size() - 1));
  }
}

}  // namespace
}  // namespace velmora::translation
