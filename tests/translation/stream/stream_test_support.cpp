/*
 * Runs whole upstream streams through the converter and reads the resulting client text back, so
 * that tests can compare replies instead of raw bytes. run_stream starts the client stream, feeds
 * the body in pieces and closes it or reports a failure. read_client_events splits the collected
 * text into events, which event_outline shortens to a line of labels and check_client_stream turns
 * back into a reply while checking the rules of the client format. The checks record failures in
 * the running test and mostly carry on, so a result can be partial when a check has failed.
 */
#include "translation/stream/stream_test_support.h"

#include <gtest/gtest.h>

#include <map>

#include "translation/stream/client_events.h"
#include "translation/stream/sse_framing.h"
#include "translation/stream/stream_completion.h"
#include "translation/stream/stream_intake.h"

namespace velmora::translation::test_support {
namespace {

using Json = nlohmann::json;

// Gives an empty string for a non-object, a missing key or a value that is not a string, so a
// caller cannot tell these from an empty text. The key is looked up before it is read because
// operator[] on a const value requires it to exist.
std::string str(const Json& value, const char* key) {
  if (!value.is_object() || !value.contains(key) || !value[key].is_string()) return {};
  return value[key].get<std::string>();
}

}  // namespace

// Uses a constant reply ID and creation time, so that the same input gives the same client text on
// every run. The two formats have the same type, which means a swapped pair would compile;
// upstream comes first.
ReplyAccumulator make_accumulator(ApiFormat upstream, ApiFormat client, ToolNameContext tools, std::string model) {
  return new_reply_accumulator(std::move(model), ReplyStamp{kStreamReplyId, kStreamCreated}, std::move(tools), upstream,
                               client);
}

// The accumulator is gone when this returns. A test that wants to look at it afterwards has to
// make its own and use one of the overloads below.
StreamRun run_stream(ApiFormat upstream, ApiFormat client, std::string_view upstream_body, std::size_t chunk_size,
                     ToolNameContext tools) {
  ReplyAccumulator acc = make_accumulator(upstream, client, std::move(tools));
  return run_stream(acc, upstream_body, chunk_size);
}

StreamRun run_stream(ReplyAccumulator& acc, std::string_view body, std::size_t chunk_size) {
  return run_stream(acc, body, chunk_size, EventReading::text_first, nullptr);
}

// Mirrors the life of a stream: start, chunks, leftover check, close. A failure at one of these
// steps is recorded and answered with the failure event, so run.text also shows what a client
// would see in that case.
StreamRun run_stream(ReplyAccumulator& acc, std::string_view body, std::size_t chunk_size, EventReading reading,
                     UpstreamEventWatcher* watcher) {
  StreamRun run;
  // Empty text is not recorded, so run.chunks holds only real output. The text is appended before
  // it is moved into the list; the other way round would append a moved-from string.
  auto send = [&](std::string text) {
    if (text.empty()) return;
    run.text += text;
    run.chunks.push_back(std::move(text));
  };
  // Keeps the bare message for the test and also sends it in the client's own format.
  auto fail = [&](const Error& error) {
    run.error = error.message;
    send(emit_stream_failure(acc, error.message));
  };
  auto start = start_client_stream(acc);
  if (!start.ok()) {
    // If the opening fails, the body is not read at all, and the result holds just the failure
    // output.
    fail(start.error());
    run.finished = acc.finished;
    return run;
  }
  send(std::move(start).value());

  // Carries a frame cut off at the end of one piece over to the next, so it has to outlive the
  // loop.
  SsePendingBuffer pending;
  // A chunk size of 0 means the whole body in one piece. The minimum of 1 keeps the step from
  // being zero. With 10 bytes and a size of 4, the pieces are 4, 4 and 2 bytes long, as substr
  // shortens the last one.
  const std::size_t step = chunk_size == 0 ? std::max<std::size_t>(body.size(), 1) : chunk_size;
  // Also ends once the stream is finished, so later pieces of the body are not handed over.
  for (std::size_t pos = 0; pos < body.size() && !acc.finished; pos += step) {
    auto chunk_text = convert_stream_chunk(acc, pending, body.substr(pos, step), watcher, reading);
    if (!chunk_text.ok()) {
      fail(chunk_text.error());
      break;
    }
    send(std::move(chunk_text).value());
  }
  // Reached after a failure in the loop too; it is skipped then only if emit_stream_failure has
  // set acc.finished.
  if (!acc.finished) {
    // Leftover bytes are checked before closing, since a body that ends inside a frame should be
    // reported as an error and not closed as if it were complete.
    if (Status rest = check_sse_remainder(pending); !rest.ok()) {
      fail(rest.error());
    } else if (auto closing = finish_client_stream(acc); !closing.ok()) {
      fail(closing.error());
    } else {
      send(std::move(closing).value());
    }
  }
  run.finished = acc.finished;
  return run;
}

// Splits client text with the same framing code that reads upstream text. The text must end on an
// event boundary, so a missing last blank line is reported as bytes left in the buffer.
std::vector<ClientEvent> read_client_events(std::string_view text) {
  SsePendingBuffer pending;
  auto frames = split_sse_frames(pending, text);
  EXPECT_TRUE(frames.ok()) << frames.error().message;
  EXPECT_EQ(pending.bytes, "") << "client text does not end with a whole event";
  std::vector<ClientEvent> events;
  // EXPECT does not stop the function, so this return keeps the loop from reading frames out of a
  // failed result.
  if (!frames.ok()) return events;
  for (SseFrame& frame : *frames) {
    // The JSON value starts as null and stays null for [DONE], which is not JSON.
    ClientEvent event{frame.event, frame.data, nullptr};
    if (frame.data != "[DONE]") {
      // With exceptions turned off, bad text gives a discarded value, which the next line reports
      // along with the data.
      event.json = Json::parse(frame.data, nullptr, false);
      EXPECT_FALSE(event.json.is_discarded()) << "not JSON: " << frame.data;
      // Compact, name-ordered members: writing the value back gives the same text.
      if (!event.json.is_discarded()) {
        EXPECT_EQ(event.json.dump(), frame.data);
      }
    }
    events.push_back(std::move(event));
  }
  return events;
}

namespace {

// Names a chat chunk by what it carries, for example "role+content", "tool:0" for the chunk that
// announces a call and "args:0" for one that adds to it. An error is tested for first, because a
// chunk without choices would otherwise be called "usage".
std::string chat_label(const ClientEvent& event) {
  if (event.data == "[DONE]") return "[DONE]";
  const Json& chunk = event.json;
  if (chunk.contains("error")) return "error";
  if (!chunk.contains("choices") || chunk["choices"].empty()) return "usage";
  const Json& choice = chunk["choices"][0];
  const Json& delta = choice["delta"];
  std::string label;
  if (delta.contains("role")) label = "role";
  if (delta.contains("content")) label += label.empty() ? "content" : "+content";
  if (delta.contains("tool_calls")) {
    // Looks at the first tool call of the chunk only; the ID marks an announcement.
    const Json& call = delta["tool_calls"][0];
    label += (call.contains("id") ? "tool:" : "args:") + call["index"].dump();
  }
  // Replaces whatever label was built so far, so a finishing chunk is recognized even if its delta
  // has content. The member must be present, as null in chunks that do not finish.
  if (!choice["finish_reason"].is_null()) label = "finish:" + str(choice, "finish_reason");
  return label;
}

}  // namespace

// Joins the labels and folds equal neighbours, so that role, args:0, args:0 becomes "role,
// args:0*2". Equal labels that are not adjacent stay separate, which preserves the order of
// events.
std::string event_outline(const std::vector<ClientEvent>& events, ApiFormat client) {
  std::vector<std::string> labels;
  for (const ClientEvent& event : events) {
    labels.push_back(client == ApiFormat::chat_completions ? chat_label(event) : event.name);
  }
  std::string outline;
  // There is no increment here: i jumps to the end of the run. The run holds at least the label at
  // i itself, so the loop moves forward.
  for (std::size_t i = 0; i < labels.size();) {
    std::size_t j = i;
    while (j < labels.size() && labels[j] == labels[i]) ++j;
    if (!outline.empty()) outline += ", ";
    outline += labels[i];
    if (j - i > 1) outline += "*" + std::to_string(j - i);
    i = j;
  }
  return outline;
}

namespace {

// Checks the fixed frame of a chat stream from both ends, then rebuilds text and tool calls from
// the chunks in between. A failed stream ends with its error chunk and has no finish, usage or
// [DONE] to look for.
RebuiltReply check_chat(const std::vector<ClientEvent>& events) {
  RebuiltReply reply;
  std::string text;
  EXPECT_FALSE(events.empty());
  if (events.empty()) return reply;
  EXPECT_EQ(chat_label(events[0]), "role+content") << "the stream opens with the role chunk";
  const bool failed = chat_label(events.back()) == "error";
  if (!failed) {
    // Returns early because the subtractions from size() below would wrap around on a shorter
    // list.
    if (events.size() < 3) {
      ADD_FAILURE() << "a closed chat stream ends with finish, usage and [DONE]";
      return reply;
    }
    EXPECT_EQ(events.back().data, "[DONE]");
    const ClientEvent& usage = events[events.size() - 2];
    EXPECT_EQ(chat_label(usage), "usage") << "the usage chunk comes right before [DONE]";
    reply.usage = usage.json["usage"];
    const std::string finish = chat_label(events[events.size() - 3]);
    EXPECT_EQ(finish.rfind("finish:", 0), 0u) << finish;
    // Cuts off "finish:", which is 7 characters long, so "finish:stop" gives "stop". A shorter
    // wrong label such as "usage" gives an empty string, where substr(7) would throw.
    reply.finish = finish.substr(std::min<std::size_t>(7, finish.size()));
  }
  // The end of the content chunks. For 6 events of a closed stream it is 3, so chunks 1 and 2 are
  // read for content; a failed stream leaves out just its last event.
  const std::size_t body_end = failed ? events.size() - 1 : events.size() - 3;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Json& chunk = events[i].json;
    if (chunk.is_object() && chunk.contains("object")) {
      EXPECT_EQ(chunk["object"], "chat.completion.chunk");
      EXPECT_EQ(chunk["id"], events[0].json["id"]);
    }
    // Placed after the ID check, so that the role, finish and usage chunks are compared with the
    // first ID as well.
    if (i == 0 || i >= body_end) continue;
    const Json& delta = chunk["choices"][0]["delta"];
    EXPECT_TRUE(chunk["choices"][0]["finish_reason"].is_null()) << "finish only at the end";
    if (delta.contains("content")) text += delta["content"].get<std::string>();
    if (delta.contains("tool_calls")) {
      const Json& call = delta["tool_calls"][0];
      const std::size_t index = call["index"].get<std::size_t>();
      // An ID announces a new call, whose index must be the next free one and whose arguments must
      // be empty. Later chunks give only the index, and their fragments are appended.
      if (call.contains("id")) {
        EXPECT_EQ(index, reply.tool_calls.size()) << "tool calls are numbered in order";
        EXPECT_EQ(call["type"], "function");
        EXPECT_EQ(call["function"]["arguments"], "");
        reply.tool_calls.push_back({str(call, "id"), str(call["function"], "name"), ""});
      } else {
        EXPECT_LT(index, reply.tool_calls.size()) << "arguments for an unannounced tool call";
        if (index < reply.tool_calls.size()) {
          reply.tool_calls[index].arguments += call["function"]["arguments"].get<std::string>();
        }
      }
    }
  }
  // Chat has one content string, so the fragments form a single entry, and there is no entry when
  // nothing was sent.
  if (!text.empty()) reply.texts.push_back(text);
  return reply;
}

// Replays the events against a list of items, in which output_index is the position. Items must be
// added in order and be done before a completed or incomplete ending; a failed one may leave them
// open.
RebuiltReply check_responses(const std::vector<ClientEvent>& events) {
  RebuiltReply reply;
  struct Item {
    std::string type;
    std::string id;
    std::string text;
    RebuiltToolCall call;
    bool done = false;
  };
  std::vector<Item> items;
  bool closed = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const ClientEvent& event = events[i];
    const Json& e = event.json;
    EXPECT_EQ(e["sequence_number"], i) << "sequence numbers count every event";
    EXPECT_EQ(e["type"], event.name);
    EXPECT_FALSE(closed) << "nothing follows the final event: " << event.name;
    if (i == 0) {
      EXPECT_EQ(event.name, "response.created");
    }
    if (i == 1) {
      EXPECT_EQ(event.name, "response.in_progress");
    }
    // Events without an output_index fall back to 0. That is harmless for the opening and final
    // events, which are handled before the index is used.
    const std::size_t index = e.contains("output_index") ? e["output_index"].get<std::size_t>() : 0;
    if (event.name == "response.output_item.added") {
      EXPECT_EQ(index, items.size()) << "items are added in order";
      Item item;
      item.type = str(e["item"], "type");
      item.id = str(e["item"], "id");
      item.call = {str(e["item"], "call_id"), str(e["item"], "name"), ""};
      items.push_back(item);
      continue;
    }
    if (event.name == "response.completed" || event.name == "response.incomplete" || event.name == "response.failed") {
      closed = true;
      reply.finish = str(e["response"], "status");
      reply.usage = e["response"]["usage"];
      if (event.name != "response.failed") {
        for (const Item& item : items) EXPECT_TRUE(item.done) << "item left open: " << item.id;
        EXPECT_EQ(e["response"]["output"].size(), items.size());
      }
      continue;
    }
    if (event.name == "response.created" || event.name == "response.in_progress") continue;
    EXPECT_LT(index, items.size()) << event.name << " for an unannounced item";
    if (index >= items.size()) continue;
    Item& item = items[index];
    if (e.contains("item_id")) {
      EXPECT_EQ(e["item_id"], item.id);
    }
    if (event.name == "response.output_text.delta") {
      EXPECT_FALSE(item.done);
      item.text += e["delta"].get<std::string>();
    } else if (event.name == "response.function_call_arguments.delta") {
      EXPECT_FALSE(item.done);
      item.call.arguments += e["delta"].get<std::string>();
    } else if (event.name == "response.output_text.done") {
      // The closing event repeats the full text, which has to equal the joined deltas; the
      // arguments below follow the same rule.
      EXPECT_EQ(e["text"], item.text);
    } else if (event.name == "response.function_call_arguments.done") {
      EXPECT_EQ(e["arguments"], item.call.arguments);
    } else if (event.name == "response.custom_tool_call_input.done") {
      // Assigned and not appended, because deltas of a custom tool call are not collected here;
      // the closing event holds the whole input.
      item.call.arguments = e["input"].get<std::string>();
    } else if (event.name == "response.output_item.done") {
      EXPECT_EQ(e["item"]["status"], "completed");
      item.done = true;
    }
  }
  for (const Item& item : items) {
    if (item.type == "message") {
      reply.texts.push_back(item.text);
    } else {
      // Items other than messages are taken as tool calls. Texts and calls go into separate lists,
      // so their order relative to each other is not kept.
      reply.tool_calls.push_back(item.call);
    }
  }
  return reply;
}

// Replays the events against a list of blocks, numbered from 0 in the order they start. Blocks
// have to be stopped before message_delta, and message_stop has to come after it; an error may
// close the stream at any point.
RebuiltReply check_messages(const std::vector<ClientEvent>& events) {
  RebuiltReply reply;
  struct Block {
    std::string type;
    std::string text;
    RebuiltToolCall call;
    bool stopped = false;
  };
  std::vector<Block> blocks;
  bool delta_seen = false;
  bool closed = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const ClientEvent& event = events[i];
    const Json& e = event.json;
    EXPECT_EQ(e["type"], event.name);
    EXPECT_FALSE(closed) << "nothing follows message_stop or error";
    if (i == 0) {
      EXPECT_EQ(event.name, "message_start");
    }
    const std::size_t index = e.contains("index") ? e["index"].get<std::size_t>() : 0;
    if (event.name == "content_block_start") {
      EXPECT_FALSE(delta_seen);
      EXPECT_EQ(index, blocks.size()) << "blocks are numbered in order";
      const Json& block = e["content_block"];
      // For a text block the ID and name are simply empty, because str returns an empty string for
      // missing members.
      blocks.push_back({str(block, "type"), "", {str(block, "id"), str(block, "name"), ""}});
    } else if (event.name == "content_block_delta") {
      EXPECT_LT(index, blocks.size());
      if (index >= blocks.size()) continue;
      Block& block = blocks[index];
      EXPECT_FALSE(block.stopped);
      const std::string type = str(e["delta"], "type");
      if (type == "text_delta") {
        EXPECT_EQ(block.type, "text");
        block.text += str(e["delta"], "text");
      } else {
        // A delta that is not text must be tool arguments, so thinking or unknown kinds are
        // reported here.
        EXPECT_EQ(type, "input_json_delta");
        EXPECT_EQ(block.type, "tool_use");
        block.call.arguments += str(e["delta"], "partial_json");
      }
    } else if (event.name == "content_block_stop") {
      EXPECT_LT(index, blocks.size());
      if (index < blocks.size()) blocks[index].stopped = true;
    } else if (event.name == "message_delta") {
      delta_seen = true;
      for (const Block& block : blocks) {
        EXPECT_TRUE(block.stopped) << "every block stops before message_delta";
      }
      reply.finish = str(e["delta"], "stop_reason");
      reply.usage = e["usage"];
    } else if (event.name == "message_stop") {
      EXPECT_TRUE(delta_seen);
      closed = true;
    } else if (event.name == "error") {
      closed = true;
    }
  }
  for (const Block& block : blocks) {
    if (block.type == "text") {
      reply.texts.push_back(block.text);
    } else {
      reply.tool_calls.push_back(block.call);
    }
  }
  return reply;
}

}  // namespace

RebuiltReply check_client_stream(const std::vector<ClientEvent>& events, ApiFormat client) {
  switch (client) {
    case ApiFormat::chat_completions:
      return check_chat(events);
    case ApiFormat::responses:
      return check_responses(events);
    case ApiFormat::messages:
      return check_messages(events);
  }
  // Reached only for a value outside the three formats; the switch has no default, which lets
  // compilers warn when a new format is not handled.
  return {};
}

}  // namespace velmora::translation::test_support
