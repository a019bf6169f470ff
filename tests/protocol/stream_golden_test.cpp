// Every recorded upstream stream converted for every client format: the client
// events must follow the client format's rules, carry exactly the text and tool
// calls of the upstream stream, and not depend on how the bytes were chunked.

#include <map>

#include "protocol/stream_fixtures.h"
#include "protocol/stream_test_support.h"

namespace velmora::protocol {
namespace {

using Json = nlohmann::json;
using testing::RebuiltReply;
using testing::RebuiltToolCall;

// These words become part of the generated test names, so changing one renames the tests.
const char* format_name(ApiFormat f) {
  switch (f) {
    case ApiFormat::chat_completions:
      return "chat";
    case ApiFormat::responses:
      return "responses";
    case ApiFormat::messages:
      return "messages";
  }
  // Reached only for a value outside the enumerators. The switch has no default, which lets the
  // compiler warn when a new format is not handled.
  return "?";
}

// What the upstream stream says, read straight from its events: the oracle the
// converted client stream is compared with.
struct UpstreamContent {
  // One entry for each upstream text block, in the order in which their first non-empty pieces
  // arrive.
  std::vector<std::string> texts;
  std::vector<RebuiltToolCall> tool_calls;
};

// Reads the upstream body without using the converter, so that a mistake there cannot also appear
// in the expected values. The format branches below only choose a key and a piece; the two lambdas
// gather pieces with the same key into one text or one tool call.
UpstreamContent read_upstream_content(ApiFormat upstream, const std::string& body) {
  UpstreamContent content;
  // These map an upstream key to a position in the result. If blocks "0" and "2" carry text, they
  // get positions 0 and 1, so gaps in the upstream numbering do not matter.
  std::map<std::string, std::size_t> text_slot, tool_slot;
  auto text = [&](const std::string& key, const std::string& piece) {
    // An empty piece opens no entry, so a block that never carries text is not expected in the
    // client stream.
    if (piece.empty()) return;
    if (!text_slot.count(key)) {
      text_slot[key] = content.texts.size();
      content.texts.emplace_back();
    }
    content.texts[text_slot[key]] += piece;
  };
  auto tool = [&](const std::string& key, const Json& id, const Json& name,
                  const std::string& args) {
    // Only the first call for a key supplies the id and name. Later fragments pass empty strings,
    // which are ignored, and just extend the arguments.
    if (!tool_slot.count(key)) {
      tool_slot[key] = content.tool_calls.size();
      content.tool_calls.push_back({id.get<std::string>(), name.get<std::string>(), ""});
    }
    content.tool_calls[tool_slot[key]].arguments += args;
  };
  std::size_t pos = 0;
  // The search resumes at the end of each line, so a "data: " inside a payload is never taken for
  // a new event.
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    const std::size_t end = body.find('\n', pos);
    // Skips the six characters of "data: ". With pos 10 and the newline at 30, the payload is the
    // 30 - 10 - 6 = 14 characters from 16 on. If the last line has no newline, end is npos: substr
    // then stops at the end of the body and the next find ends the loop.
    const std::string data = body.substr(pos + 6, end - pos - 6);
    pos = end;
    // The chat end marker is not JSON and would make the parse below throw.
    if (data == "[DONE]") continue;
    // Because e is const, operator[] requires the key to exist. Keys that may be absent are
    // therefore read through contains or value.
    const Json e = Json::parse(data);
    const std::string type = e.value("type", "");
    if (upstream == ApiFormat::chat_completions) {
      // A chunk with an empty choices array, such as one that only reports usage, adds nothing.
      for (const Json& choice : e["choices"]) {
        const Json& delta = choice["delta"];
        // The content can be null, for example next to tool calls, so the type is checked as well
        // as the key. All pieces share one key because a chat message has a single content string.
        if (delta.contains("content") && delta["content"].is_string())
          text("text", delta["content"]);
        for (const Json& call : delta.value("tool_calls", Json::array())) {
          // Fragments of parallel calls are told apart by index, since only the first fragment of
          // a call carries its id and name.
          const std::string key = call["index"].dump();
          tool(key, call.value("id", Json("")), call["function"].value("name", Json("")),
               call["function"].value("arguments", ""));
        }
      }
    } else if (upstream == ApiFormat::messages) {
      // Content blocks are keyed by their index. Events without one, such as message_start, get an
      // empty key that no branch below uses.
      const std::string key = e.contains("index") ? e["index"].dump() : "";
      // The block start registers the call before any arguments arrive, so a tool without argument
      // deltas still counts. Text block starts and other delta types, such as thinking, match no
      // branch and are therefore not expected in the client stream.
      if (type == "content_block_start" && e["content_block"]["type"] == "tool_use") {
        tool(key, e["content_block"]["id"], e["content_block"]["name"], "");
      } else if (type == "content_block_delta" && e["delta"]["type"] == "text_delta") {
        text(key, e["delta"]["text"]);
      } else if (type == "content_block_delta" && e["delta"]["type"] == "input_json_delta") {
        tool(key, "", "", e["delta"]["partial_json"]);
      }
    } else {
      // The key is the output item, so several text parts of one item would be joined into one
      // text.
      const std::string key = e.contains("output_index") ? e["output_index"].dump() : "";
      // Only the delta events are read. The matching done events repeat the whole text or
      // arguments, and adding them would double the content. Here delta is the string itself, not
      // an object as in the other two formats.
      if (type == "response.output_text.delta") text(key, e["delta"]);
      if (type == "response.output_item.added" && e["item"]["type"] == "function_call") {
        tool(key, e["item"]["call_id"], e["item"]["name"], "");
      }
      if (type == "response.function_call_arguments.delta") tool(key, "", "", e["delta"]);
    }
  }
  return content;
}

// One conversion to check: a recorded stream in the upstream format, the client format to convert
// it to, and the event sequence and finish word expected on the client side.
struct GoldenCase {
  const char* fixture;
  ApiFormat upstream;
  ApiFormat client;
  // The expected events in order, where a trailing *N stands for N like events in a row. In chat
  // rows tool:0 marks the start of call 0 and args:0 its argument fragments.
  const char* outline;
  // The client format's own word for the ending. Chat and messages distinguish a text reply from
  // tool calls ("stop" and "tool_calls", "end_turn" and "tool_use"), while responses says
  // "completed" for both.
  const char* finish;
};

class RecordedStreams : public ::testing::TestWithParam<GoldenCase> {};

// Converts the fixture once as the reference, repeats it with other chunk sizes, then checks the
// reference in three ways: its outline, the rules of the client format, and the content rebuilt
// from it.
TEST_P(RecordedStreams, ConvertFaithfullyForEveryClient) {
  const GoldenCase& c = GetParam();
  const std::string body = testing::read_upstream_fixture(c.fixture);
  const testing::StreamRun run = testing::run_stream(c.upstream, c.client, body);
  // These two are fatal, because comparing the output of a failed or unfinished run would only add
  // misleading failures.
  ASSERT_EQ(run.error, "");
  ASSERT_TRUE(run.finished);

  // One byte at a time puts a boundary at every possible place, inside field names, JSON and
  // multi-byte characters; 7 and 100 split the stream at other spots. Since the output must be
  // identical, the checks below hold for these runs too. It also means that the output has to be
  // the same from run to run.
  for (std::size_t chunk : {1, 7, 100}) {
    EXPECT_EQ(testing::run_stream(c.upstream, c.client, body, chunk).text, run.text)
        << "chunks of " << chunk << " bytes";
  }

  const auto events = testing::read_client_events(run.text);
  EXPECT_EQ(testing::event_outline(events, c.client), c.outline);
  // The outline shows only kinds and counts of events. This call walks the same events to check
  // their rules and puts texts and tool calls back together for the comparison below.
  const RebuiltReply rebuilt = testing::check_client_stream(events, c.client);
  EXPECT_EQ(rebuilt.finish, c.finish);

  UpstreamContent expected = read_upstream_content(c.upstream, body);
  // A chat client gets one content string, so separate upstream blocks must arrive joined: "ab"
  // and "cd" are expected as "abcd". With no text at all the list has to stay empty, and joining
  // would wrongly expect one empty text.
  if (c.client == ApiFormat::chat_completions && expected.texts.size() > 1) {
    std::string joined;
    for (const std::string& t : expected.texts) joined += t;
    expected.texts = {joined};
  }
  EXPECT_EQ(rebuilt.texts, expected.texts);
  // Fatal, because the loop below indexes both lists with the same counter.
  ASSERT_EQ(rebuilt.tool_calls.size(), expected.tool_calls.size());
  for (std::size_t i = 0; i < expected.tool_calls.size(); ++i) {
    EXPECT_EQ(rebuilt.tool_calls[i].id, expected.tool_calls[i].id);
    EXPECT_EQ(rebuilt.tool_calls[i].name, expected.tool_calls[i].name);
    // The streamed fragments assemble into the same JSON value.
    const Json args = Json::parse(rebuilt.tool_calls[i].arguments, nullptr, false);
    // With exceptions turned off, a parse error gives a discarded value, so the failure can print
    // the raw arguments instead of ending the test with an exception.
    ASSERT_FALSE(args.is_discarded()) << rebuilt.tool_calls[i].arguments;
    // Comparing parsed values ignores spacing and key order. A call whose upstream arguments are
    // empty is expected as an empty object, since an empty string is not valid JSON.
    EXPECT_EQ(args, Json::parse(expected.tool_calls[i].arguments.empty()
                                    ? "{}"
                                    : expected.tool_calls[i].arguments));
  }
}

constexpr ApiFormat kChat = ApiFormat::chat_completions;
constexpr ApiFormat kResp = ApiFormat::responses;
constexpr ApiFormat kMsg = ApiFormat::messages;

// Every fixture has three rows, one for each client format, and a new recording needs the same
// three. Within a fixture the delta counts agree across the rows, as in 30 text deltas for all
// three clients of the first one, because each upstream piece becomes one client piece. In the
// rows with two open blocks or items, the closing events come together after the last delta, in
// the order of opening.
INSTANTIATE_TEST_SUITE_P(
    Streams, RecordedStreams,
    ::testing::Values(
        GoldenCase{"chat-completions/stream-text.sse", kChat, kChat,
                   "role+content, content*30, finish:stop, usage, [DONE]", "stop"},
        GoldenCase{"chat-completions/stream-text.sse", kChat, kResp,
                   "response.created, response.in_progress, response.output_item.added, "
                   "response.content_part.added, response.output_text.delta*30, "
                   "response.output_text.done, response.content_part.done, "
                   "response.output_item.done, response.completed",
                   "completed"},
        GoldenCase{"chat-completions/stream-text.sse", kChat, kMsg,
                   "message_start, content_block_start, content_block_delta*30, "
                   "content_block_stop, message_delta, message_stop",
                   "end_turn"},
        GoldenCase{"chat-completions/stream-text-include-usage.sse", kChat, kChat,
                   "role+content, content*8, finish:stop, usage, [DONE]", "stop"},
        GoldenCase{
            "chat-completions/stream-text-include-usage.sse", kChat, kResp,
            "response.created, response.in_progress, response.output_item.added, "
            "response.content_part.added, response.output_text.delta*8, response.output_text.done, "
            "response.content_part.done, response.output_item.done, response.completed",
            "completed"},
        GoldenCase{"chat-completions/stream-text-include-usage.sse", kChat, kMsg,
                   "message_start, content_block_start, content_block_delta*8, content_block_stop, "
                   "message_delta, message_stop",
                   "end_turn"},
        GoldenCase{
            "chat-completions/stream-parallel-tool-calls.sse", kChat, kChat,
            "role+content, tool:0, args:0*11, tool:1, args:1*9, finish:tool_calls, usage, [DONE]",
            "tool_calls"},
        GoldenCase{
            "chat-completions/stream-parallel-tool-calls.sse", kChat, kResp,
            "response.created, response.in_progress, response.output_item.added, "
            "response.function_call_arguments.delta*11, response.output_item.added, "
            "response.function_call_arguments.delta*9, response.function_call_arguments.done, "
            "response.output_item.done, response.function_call_arguments.done, "
            "response.output_item.done, response.completed",
            "completed"},
        GoldenCase{
            "chat-completions/stream-parallel-tool-calls.sse", kChat, kMsg,
            "message_start, content_block_start, content_block_delta*11, content_block_start, "
            "content_block_delta*9, content_block_stop*2, message_delta, message_stop",
            "tool_use"},
        GoldenCase{"chat-completions/stream-tool-call-include-usage.sse", kChat, kChat,
                   "role+content, tool:0, args:0*5, finish:tool_calls, usage, [DONE]",
                   "tool_calls"},
        GoldenCase{
            "chat-completions/stream-tool-call-include-usage.sse", kChat, kResp,
            "response.created, response.in_progress, response.output_item.added, "
            "response.function_call_arguments.delta*5, response.function_call_arguments.done, "
            "response.output_item.done, response.completed",
            "completed"},
        GoldenCase{"chat-completions/stream-tool-call-include-usage.sse", kChat, kMsg,
                   "message_start, content_block_start, content_block_delta*5, content_block_stop, "
                   "message_delta, message_stop",
                   "tool_use"},
        GoldenCase{"messages/stream-text-ping.sse", kMsg, kChat,
                   "role+content, content*3, finish:stop, usage, [DONE]", "stop"},
        GoldenCase{
            "messages/stream-text-ping.sse", kMsg, kResp,
            "response.created, response.in_progress, response.output_item.added, "
            "response.content_part.added, response.output_text.delta*3, response.output_text.done, "
            "response.content_part.done, response.output_item.done, response.completed",
            "completed"},
        GoldenCase{"messages/stream-text-ping.sse", kMsg, kMsg,
                   "message_start, content_block_start, content_block_delta*3, content_block_stop, "
                   "message_delta, message_stop",
                   "end_turn"},
        GoldenCase{"messages/stream-text-padded.sse", kMsg, kChat,
                   "role+content, content, finish:stop, usage, [DONE]", "stop"},
        GoldenCase{
            "messages/stream-text-padded.sse", kMsg, kResp,
            "response.created, response.in_progress, response.output_item.added, "
            "response.content_part.added, response.output_text.delta, response.output_text.done, "
            "response.content_part.done, response.output_item.done, response.completed",
            "completed"},
        GoldenCase{"messages/stream-text-padded.sse", kMsg, kMsg,
                   "message_start, content_block_start, content_block_delta, content_block_stop, "
                   "message_delta, message_stop",
                   "end_turn"},
        GoldenCase{"messages/stream-thinking-signature.sse", kMsg, kChat,
                   "role+content, content*95, finish:stop, usage, [DONE]", "stop"},
        GoldenCase{"messages/stream-thinking-signature.sse", kMsg, kResp,
                   "response.created, response.in_progress, response.output_item.added, "
                   "response.content_part.added, response.output_text.delta*95, "
                   "response.output_text.done, response.content_part.done, "
                   "response.output_item.done, response.completed",
                   "completed"},
        GoldenCase{"messages/stream-thinking-signature.sse", kMsg, kMsg,
                   "message_start, content_block_start, content_block_delta*95, "
                   "content_block_stop, message_delta, message_stop",
                   "end_turn"},
        GoldenCase{"messages/stream-redacted-thinking.sse", kMsg, kChat,
                   "role+content, content*15, finish:stop, usage, [DONE]", "stop"},
        GoldenCase{"messages/stream-redacted-thinking.sse", kMsg, kResp,
                   "response.created, response.in_progress, response.output_item.added, "
                   "response.content_part.added, response.output_text.delta*15, "
                   "response.output_text.done, response.content_part.done, "
                   "response.output_item.done, response.completed",
                   "completed"},
        GoldenCase{"messages/stream-redacted-thinking.sse", kMsg, kMsg,
                   "message_start, content_block_start, content_block_delta*15, "
                   "content_block_stop, message_delta, message_stop",
                   "end_turn"},
        GoldenCase{"messages/stream-tool-use.sse", kMsg, kChat,
                   "role+content, content*2, tool:0, args:0*4, finish:tool_calls, usage, [DONE]",
                   "tool_calls"},
        GoldenCase{
            "messages/stream-tool-use.sse", kMsg, kResp,
            "response.created, response.in_progress, response.output_item.added, "
            "response.content_part.added, response.output_text.delta*2, "
            "response.output_item.added, response.function_call_arguments.delta*4, "
            "response.output_text.done, response.content_part.done, response.output_item.done, "
            "response.function_call_arguments.done, response.output_item.done, response.completed",
            "completed"},
        GoldenCase{
            "messages/stream-tool-use.sse", kMsg, kMsg,
            "message_start, content_block_start, content_block_delta*2, content_block_start, "
            "content_block_delta*4, content_block_stop*2, message_delta, message_stop",
            "tool_use"},
        GoldenCase{"responses/stream-text.sse", kResp, kChat,
                   "role+content, content*6, finish:stop, usage, [DONE]", "stop"},
        GoldenCase{
            "responses/stream-text.sse", kResp, kResp,
            "response.created, response.in_progress, response.output_item.added, "
            "response.content_part.added, response.output_text.delta*6, response.output_text.done, "
            "response.content_part.done, response.output_item.done, response.completed",
            "completed"},
        GoldenCase{"responses/stream-text.sse", kResp, kMsg,
                   "message_start, content_block_start, content_block_delta*6, content_block_stop, "
                   "message_delta, message_stop",
                   "end_turn"},
        GoldenCase{"responses/stream-function-call-2025-03.sse", kResp, kChat,
                   "role+content, tool:0, args:0*5, finish:tool_calls, usage, [DONE]",
                   "tool_calls"},
        GoldenCase{
            "responses/stream-function-call-2025-03.sse", kResp, kResp,
            "response.created, response.in_progress, response.output_item.added, "
            "response.function_call_arguments.delta*5, response.function_call_arguments.done, "
            "response.output_item.done, response.completed",
            "completed"},
        GoldenCase{"responses/stream-function-call-2025-03.sse", kResp, kMsg,
                   "message_start, content_block_start, content_block_delta*5, content_block_stop, "
                   "message_delta, message_stop",
                   "tool_use"},
        GoldenCase{"responses/stream-reasoning-summary-function-call.sse", kResp, kChat,
                   "role+content, tool:0, args:0*13, finish:tool_calls, usage, [DONE]",
                   "tool_calls"},
        GoldenCase{
            "responses/stream-reasoning-summary-function-call.sse", kResp, kResp,
            "response.created, response.in_progress, response.output_item.added, "
            "response.function_call_arguments.delta*13, response.function_call_arguments.done, "
            "response.output_item.done, response.completed",
            "completed"},
        GoldenCase{"responses/stream-reasoning-summary-function-call.sse", kResp, kMsg,
                   "message_start, content_block_start, content_block_delta*13, "
                   "content_block_stop, message_delta, message_stop",
                   "tool_use"}),
    [](const auto& info) {
      // Builds the name of each test. googletest needs unique names made of letters, digits and
      // underscores, so the folder, the extension and the dashes have to go. For example,
      // "chat-completions/stream-text.sse" from chat to responses becomes
      // "chat_text_to_responses".
      std::string name = info.param.fixture;
      // The upstream word replaces the folder and keeps the names unique, as both chat and
      // responses have a "stream-text.sse". The 7 is the length of "stream-", which every
      // fixture's file name must therefore contain.
      name = std::string(format_name(info.param.upstream)) + "_" +
             name.substr(name.find("stream-") + 7);
      // Cuts at the first dot, so two fixtures of one format that differ only after a dot would
      // get the same name.
      name = name.substr(0, name.find('.'));
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name + "_to_" + format_name(info.param.client);
    });

}  // namespace
}  // namespace velmora::protocol
