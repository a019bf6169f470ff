/*
 * Checks the events written to clients in three formats, above all that the hand-written JSON
 * equals what the generic writers produce. The central tests keep two accumulators with equal
 * state: acc goes through the real stream functions, while ref goes through the generic_ helpers,
 * which build Json values and pass them to write_sse_event or write_chat_chunk. The results are
 * compared as bytes. For Responses clients an event also takes a sequence number from its
 * accumulator, so both sides must write the same events in the same order. The remaining tests
 * cover how outputs are keyed and numbered, and convert two short upstream bodies in full.
 */
#include "translation/stream/client_events.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "translation/response/client_reply.h"
#include "translation/response/finish_words.h"
#include "translation/response/usage.h"
#include "translation/stream/stream_completion.h"
#include "translation/stream/stream_intake.h"
#include "translation/stream/stream_test_support.h"

namespace velmora::translation {
namespace {

using Json = nlohmann::json;
using test_support::make_accumulator;

constexpr ApiFormat kChat = ApiFormat::chat_completions;
constexpr ApiFormat kResp = ApiFormat::responses;
constexpr ApiFormat kMsg = ApiFormat::messages;

TEST(ClientEvents, SseFramingPerClientFormat) {
  struct Row {
    ApiFormat client;
    std::string expected;
  };
  // Chat Completions gets a bare data line and keeps the payload's own "type". The other two
  // formats add an event line and overwrite "keep" with the event name. Keys come out in
  // alphabetical order because nlohmann::json sorts them, which is why "b" stands first.
  const Row rows[] = {
      {kChat, "data: {\"b\":1,\"type\":\"keep\"}\n\n"},
      {kResp,
       "event: x.y\ndata: {\"b\":1,\"sequence_number\":0,\"type\":\"x.y\"}\n\n"
       "event: x.y\ndata: {\"b\":1,\"sequence_number\":1,\"type\":\"x.y\"}\n\n"},
      {kMsg, "event: x.y\ndata: {\"b\":1,\"type\":\"x.y\"}\n\n"},
  };
  for (const Row& row : rows) {
    ReplyAccumulator acc = make_accumulator(kChat, row.client);
    std::string out;
    write_sse_event(acc, "x.y", Json{{"type", "keep"}, {"b", 1}}, out);
    // The second write shows that the sequence number moves from 0 to 1. Its payload has no
    // "type", so it also shows that the name is added and not just replaced.
    if (row.client == kResp) write_sse_event(acc, "x.y", Json{{"b", 1}}, out);
    EXPECT_EQ(out, row.expected);
  }
}

TEST(ClientEvents, OpeningEventsPerClientFormat) {
  const std::string id = test_support::kStreamReplyId;
  ReplyAccumulator chat = make_accumulator(kMsg, kChat);
  // A Chat Completions stream opens with a chunk that carries the role and empty content. The
  // finish reason is an explicit null and not a missing key.
  EXPECT_EQ(
      start_client_stream(chat).value(),
      R"(data: {"choices":[{"delta":{"content":"","role":"assistant"},"finish_reason":null,"index":0}],"created":1700000000,"id":")" +
          id + R"(","model":"test-model","object":"chat.completion.chunk"})" + "\n\n");

  ReplyAccumulator messages = make_accumulator(kChat, kMsg);
  // The usage in message_start is zero because no counts are known when the stream opens; the real
  // ones follow in message_delta at the close.
  EXPECT_EQ(
      start_client_stream(messages).value(),
      "event: message_start\n"
      R"(data: {"message":{"content":[],"id":")" +
          id +
          R"(","model":"test-model","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})"
          "\n\n");

  ReplyAccumulator responses = make_accumulator(kChat, kResp);
  const auto events = test_support::read_client_events(start_client_stream(responses).value());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "response.created");
  EXPECT_EQ(events[1].name, "response.in_progress");
  // Both events carry the same kind of snapshot, with no output yet, and differ in name and
  // number. The loop index doubles as the expected sequence number, 0 and then 1.
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& response = events[i].json["response"];
    EXPECT_EQ(events[i].json["sequence_number"], i);
    EXPECT_EQ(response["status"], "in_progress");
    EXPECT_EQ(response["output"], Json::array());
    EXPECT_EQ(response["id"], id);
  }
}

// Deltas are written by hand for speed; they must equal the generic rendering
// byte for byte, whatever the text holds.
TEST(ClientEvents, DeltaEventsMatchTheGenericJsonRendering) {
  const std::string texts[] = {"plain", "quote \" backslash \\ slash /", "ctl \x01\x1f\t\n\r\b\f",
                               "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\x7f del"};
  // Item ids are written in place too, a reply id needing escapes included.
  const std::string reply_ids[] = {test_support::kStreamReplyId, "resp_\"q\\ \x01 caf\xC3\xA9"};
  for (ApiFormat client : {kChat, kResp, kMsg}) {
    for (const std::string& text : texts) {
      for (const std::string& reply_id : reply_ids) {
        ReplyAccumulator acc = make_accumulator(kChat, client, {}, "model \"q\"");
        acc.reply.id = reply_id;
        // The items are put in place directly, so no opening event is written and the positions
        // are fixed: text at 0 and the tool call at 1. Both writers below look up the item by that
        // position.
        acc.reply.items.push_back(ReplyItem::text(""));
        acc.reply.items.push_back(ReplyItem::tool_call("c", "f", ""));
        std::string fast, generic;
        write_text_delta_event(acc, 0, text, fast);
        write_arguments_delta_event(acc, 1, text, fast);

        // The reference has its own accumulator because writing an event changes the sequence
        // number. With a shared one, the second rendering would start at 2 for a Responses client
        // and could not match.
        ReplyAccumulator ref = make_accumulator(kChat, client, {}, "model \"q\"");
        ref.reply.id = reply_id;
        switch (client) {
          case kChat:
            write_chat_chunk(ref, Json{{"content", text}}, nullptr, generic);
            // The index is 0 although the call sits at position 1, since Chat Completions numbers
            // tool calls among themselves and skips the text item.
            write_chat_chunk(
                ref, Json{{"tool_calls", Json::array({Json{{"index", 0}, {"function", {{"arguments", text}}}}})}},
                nullptr, generic);
            break;
          case kResp:
            // Responses item ids join a prefix for the kind of item, the reply id and the
            // position: "msg_" and "_0" for the text here, "fc_" and "_1" for the call below. A
            // reply id that needs escapes therefore needs them inside the item id too.
            write_sse_event(ref, "response.output_text.delta",
                            Json{{"item_id", "msg_" + ref.reply.id + "_0"},
                                 {"output_index", 0},
                                 {"content_index", 0},
                                 {"delta", text},
                                 {"logprobs", Json::array()}},
                            generic);
            write_sse_event(ref, "response.function_call_arguments.delta",
                            Json{{"item_id", "fc_" + ref.reply.id + "_1"}, {"output_index", 1}, {"delta", text}},
                            generic);
            break;
          case kMsg:
            // A Messages client gets the position itself as the block index, so the tool call is
            // block 1 here, while a Chat Completions client sees it as tool call 0.
            write_sse_event(ref, "content_block_delta",
                            Json{{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}, generic);
            write_sse_event(ref, "content_block_delta",
                            Json{{"index", 1}, {"delta", {{"type", "input_json_delta"}, {"partial_json", text}}}},
                            generic);
            break;
        }
        EXPECT_EQ(fast, generic);
        // The bytes show the numbers that were used, but not the one left for the next event. This
        // catches a writer that prints the right number and then fails to move the counter on.
        EXPECT_EQ(acc.sequence_number, ref.sequence_number);
      }
    }
  }
}

// Reply identities the hand-written events must quote as the generic writer
// does: plain, needing escapes, and holding invalid UTF-8.
struct Identity {
  std::string id, model;
  std::int64_t created;
};
// The second entry adds characters that need escaping and a negative creation time. The third is
// not valid UTF-8: its id ends inside a three-byte sequence (E2 82), and its model holds FF, which
// no UTF-8 text contains, and ED A0 80, an encoded surrogate half.
const Identity kIdentities[] = {
    {test_support::kStreamReplyId, "test-model", 1700000000},
    {"resp_\"q\\ \x01 caf\xC3\xA9", "model \"q\" \xE2\x82\xAC\x7f", -5},
    {"resp_cut\xE2\x82", "m\xFF\xED\xA0\x80 end", 0},
};

// The generic rendering of the opening and closing events of Chat Completions
// and Messages clients, as they were built before they were written by hand.
std::string generic_opening(ReplyAccumulator& ref) {
  std::string out;
  if (ref.client_format == kResp) {
    // The reply is rendered once with final=false and used for both events, so they can differ
    // only in name and sequence number.
    const Json snapshot = build_client_reply(ref.reply, kResp, ref.tool_names, /*final=*/false).value();
    write_sse_event(ref, "response.created", Json{{"response", snapshot}}, out);
    write_sse_event(ref, "response.in_progress", Json{{"response", snapshot}}, out);
    return out;
  }
  if (ref.client_format == kChat) {
    write_chat_chunk(ref, Json{{"role", "assistant"}, {"content", ""}}, nullptr, out);
    return out;
  }
  // The order of these assignments does not show in the output, as the keys are sorted when the
  // object is written.
  Json message = Json::object();
  message["id"] = ref.reply.id;
  message["type"] = "message";
  message["role"] = "assistant";
  message["model"] = ref.reply.model;
  message["content"] = Json::array();
  message["stop_reason"] = nullptr;
  message["stop_sequence"] = nullptr;
  message["usage"] = Json{{"input_tokens", 0}, {"output_tokens", 0}};
  write_sse_event(ref, "message_start", Json{{"message", std::move(message)}}, out);
  return out;
}

// Renders the events that announce the output at the given position. The item must already be in
// ref.reply.items, because its kind, id and tool call ordinal are read from there. The result is
// empty for text sent to a Chat Completions client.
std::string generic_output_opening(ReplyAccumulator& ref, std::size_t position) {
  std::string out;
  const auto* call = std::get_if<ReplyItem::ToolCall>(&ref.reply.items[position].value);
  if (ref.client_format == kResp) {
    Json rendered = build_response_output_item(ref.reply, position, ref.tool_names, /*final=*/false).value();
    // Copied first, because the rendered item is moved into the event below and the content part
    // event still needs the id.
    const Json id = rendered["id"];
    write_sse_event(ref, "response.output_item.added", Json{{"output_index", position}, {"item", std::move(rendered)}},
                    out);
    // A text item has a content part that must be announced before its deltas; a tool call has
    // none and stops after the first event.
    if (call == nullptr) {
      Json part =
          Json{{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}, {"logprobs", Json::array()}};
      write_sse_event(
          ref, "response.content_part.added",
          Json{{"item_id", id}, {"output_index", position}, {"content_index", 0}, {"part", std::move(part)}}, out);
    }
    return out;
  }
  if (ref.client_format == kChat) {
    // Chat Completions has no event for the start of a text; its first content delta is enough.
    if (call == nullptr) return out;
    Json entry = Json::object();
    // The ordinal counts tool calls only. With text at position 0 and calls at positions 1 and 2,
    // the calls get 0 and 1.
    entry["index"] = tool_call_ordinal(ref.reply, position);
    entry["id"] = call->id;
    entry["type"] = "function";
    entry["function"] = Json{{"name", call->name}, {"arguments", ""}};
    write_chat_chunk(ref, Json{{"tool_calls", Json::array({std::move(entry)})}}, nullptr, out);
    return out;
  }
  // The input starts as an empty object and the arguments as an empty string above, even when the
  // item already holds arguments: an opening event announces the call and leaves its arguments to
  // later events.
  Json block = call == nullptr
                   ? Json{{"type", "text"}, {"text", ""}}
                   : Json{{"type", "tool_use"}, {"id", call->id}, {"name", call->name}, {"input", Json::object()}};
  write_sse_event(ref, "content_block_start", Json{{"index", position}, {"content_block", std::move(block)}}, out);
  return out;
}

// Declared ahead because generic_closing hands Responses clients over to it, while its definition
// stands further down.
Result<std::string> generic_responses_closing(ReplyAccumulator& ref);

// Gives the expected closing text. It leaves completion_seen and finished alone, so it does none
// of the state checks that finish_client_stream makes, and its callers pass only replies that
// render.
std::string generic_closing(ReplyAccumulator& ref) {
  if (ref.client_format == kResp) return generic_responses_closing(ref).value();
  std::string out;
  const FinishWords words = finish_words(ref.reply);
  if (ref.client_format == kChat) {
    write_chat_chunk(ref, Json::object(), words.chat, out);
    // The usage chunk is built here and not with write_chat_chunk because its choices must be
    // empty. The empty event name is harmless, since a Chat Completions event has no name line.
    Json usage_chunk = Json::object();
    usage_chunk["id"] = ref.reply.id;
    usage_chunk["object"] = "chat.completion.chunk";
    usage_chunk["created"] = ref.reply.created;
    usage_chunk["model"] = ref.reply.model;
    usage_chunk["choices"] = Json::array();
    usage_chunk["usage"] = write_usage(ref.reply.usage, kChat);
    write_sse_event(ref, "", std::move(usage_chunk), out);
    return out + "data: [DONE]\n\n";
  }
  // Blocks are stopped for the whole list at the end and not as each one finishes, so they all
  // stay open until the close.
  for (std::size_t i = 0; i < ref.reply.items.size(); ++i) {
    write_sse_event(ref, "content_block_stop", Json{{"index", i}}, out);
  }
  write_sse_event(ref, "message_delta",
                  Json{{"delta", {{"stop_reason", words.messages}, {"stop_sequence", nullptr}}},
                       {"usage", write_usage(ref.reply.usage, kMsg)}},
                  out);
  // The payload is empty because write_sse_event adds the type from the event name, giving
  // {"type":"message_stop"}.
  write_sse_event(ref, "message_stop", Json::object(), out);
  return out;
}

// The opening events, each output's opening and the closing events are
// written by hand for every client format (Responses items of custom and
// namespaced tools excepted); whatever the identity, tool names, usage and
// finish reason hold, they equal the generic rendering byte for byte (invalid
// UTF-8 replaced as the generic writer does) with the same sequence numbers.
TEST(ClientEvents, OpeningAndClosingEventsMatchTheGenericJsonRendering) {
  // An output pairs the key under which the stream opens it with the item itself. Items with
  // different keys become separate outputs.
  struct Output {
    std::string key;
    ReplyItem item;
  };
  struct Shape {
    const char* label;
    std::vector<Output> outputs;
    std::string finish_reason;
    UsageCounts usage;
  };
  // The shapes vary what a close depends on: no output at all, each kind of finish, and a "stop"
  // that a tool call turns into a tool finish. Call ids and names with quotes, control bytes and
  // broken UTF-8 test the escaping. The largest 64-bit count plus 7 no longer fits in 64 bits, so
  // a total must be formed the same way on both sides.
  const Shape shapes[] = {
      {"nothing streamed", {}, "stop", {}},
      {"text", {{"text", ReplyItem::text("hi")}}, "stop", {15, 8, 5}},
      {"text cut by length", {{"text", ReplyItem::text("hi")}}, "length", {3, 1, 9}},
      {"filtered", {{"text", ReplyItem::text("")}}, "content_filter", {0, 0, 0}},
      {"text and two tool calls",
       {{"text", ReplyItem::text("x")},
        {"tool:0", ReplyItem::tool_call("call_\"1\"", "Read \\ \x01", "{}")},
        {"tool:1", ReplyItem::tool_call("call_\xE2\x82", "caf\xC3\xA9\xFF", "{\"a\":1}")}},
       "tool_calls",
       {std::numeric_limits<std::uint64_t>::max(), 7, 2}},
      {"tool call with a stop finish", {{"tool:0", ReplyItem::tool_call("c", "f", "[]")}}, "stop", {1, 1, 0}},
      {"custom and namespaced tools (Responses forms)",
       {{"tool:0", ReplyItem::tool_call("c1", "apply_patch", "{\"input\":\"x\"}")},
        {"tool:1", ReplyItem::tool_call("c2", "mcp__fs__read", "{}")}},
       "tool_calls",
       {2, 2, 0}},
  };
  // The same tool context goes to all three formats. It changes the form of the last shape for
  // Responses clients, while Chat Completions and Messages clients get those two calls as ordinary
  // ones under their flat names.
  ToolNameContext tools;
  tools.custom_tools.insert("apply_patch");
  tools.namespaced_names["mcp__fs__read"] = NamespacedName{"fs", "read"};
  for (ApiFormat client : {kChat, kMsg, kResp}) {
    for (const Identity& identity : kIdentities) {
      for (const Shape& shape : shapes) {
        const std::string label = std::string(shape.label) + " / " + identity.id + " / " +
                                  (client == kChat  ? "chat"
                                   : client == kMsg ? "messages"
                                                    : "responses");
        ReplyAccumulator acc = make_accumulator(kChat, client, tools, identity.model);
        acc.reply.id = identity.id;
        acc.reply.created = identity.created;
        // Copied after the identity is set and before the first event, so both sides start from
        // the same reply and the same sequence number.
        ReplyAccumulator ref = acc;
        std::string fast = start_client_stream(acc).value();
        std::string generic = generic_opening(ref);
        for (const Output& output : shape.outputs) {
          Result<OpenedOutput> opened = open_stream_output(acc, output.key, output.item);
          ASSERT_TRUE(opened.ok()) << label;
          fast += opened->events;
          // open_stream_output stores the item in acc by itself. The reference has to do so by
          // hand, and before rendering, because generic_output_opening reads the item at the last
          // position.
          ref.reply.items.push_back(output.item);
          generic += generic_output_opening(ref, ref.reply.items.size() - 1);
        }
        // The finish reason and usage are filled in after the outputs are open, as in a real
        // stream, and equally on both sides. The reference does not need completion_seen, but acc
        // cannot close without it.
        for (ReplyAccumulator* a : {&acc, &ref}) {
          a->reply.finish_reason = shape.finish_reason;
          a->reply.usage = shape.usage;
          a->completion_seen = true;
        }
        Result<std::string> closing = finish_client_stream(acc);
        ASSERT_TRUE(closing.ok()) << label << ": " << closing.error().message;
        fast += *closing;
        generic += generic_closing(ref);
        // Opening, outputs and closing are compared as one text. For Responses clients the
        // sequence numbers are part of it, so an extra or missing event also shifts the numbers of
        // those after it.
        EXPECT_EQ(fast, generic) << label;
        EXPECT_TRUE(acc.finished) << label;
      }
    }
  }
}

// Reads a member without requiring it: a missing key, or a value that is not an object, gives
// null. The check comes first because operator[] on a const Json must not be used with a missing
// key.
Json member_or_null(const Json& value, std::string_view key) {
  return value.is_object() && value.contains(key) ? value[std::string(key)] : Json();
}

// The Responses closing events as they were built: every item and the final
// reply rendered as values.
Result<std::string> generic_responses_closing(ReplyAccumulator& ref) {
  // The whole reply is rendered before the first event is written. If a custom tool's input cannot
  // be rendered, the function returns here with no sequence number used, which is what the last
  // part of the closing test relies on.
  ASSIGN_OR_RETURN(Json final_reply, build_client_reply(ref.reply, kResp, ref.tool_names, /*final=*/true));
  std::string out;
  for (std::size_t i = 0; i < ref.reply.items.size(); ++i) {
    ASSIGN_OR_RETURN(Json item, build_response_output_item(ref.reply, i, ref.tool_names, /*final=*/true));
    // Taken as a copy, since the item itself is moved into response.output_item.done at the end of
    // the loop.
    const Json id = member_or_null(item, "id");
    if (!ref.reply.items[i].is_tool_call()) {
      // The text is read from the item's first content part, and that part is then repeated whole
      // in response.content_part.done.
      const Json part = item["content"][0];
      write_sse_event(ref, "response.output_text.done",
                      Json{{"item_id", id},
                           {"output_index", i},
                           {"content_index", 0},
                           {"text", member_or_null(part, "text")},
                           {"logprobs", Json::array()}},
                      out);
      write_sse_event(ref, "response.content_part.done",
                      Json{{"item_id", id}, {"output_index", i}, {"content_index", 0}, {"part", part}}, out);
    } else if (item["type"] == "custom_tool_call") {
      // The input of a custom tool was held back while the arguments arrived, so its one delta is
      // written here, directly before the done event with the same input.
      write_sse_event(ref, "response.custom_tool_call_input.delta",
                      Json{{"item_id", id}, {"output_index", i}, {"delta", item["input"]}}, out);
      write_sse_event(ref, "response.custom_tool_call_input.done",
                      Json{{"item_id", id}, {"output_index", i}, {"input", item["input"]}}, out);
    } else {
      // Function calls land here, those of namespaced tools included. Their arguments have already
      // been streamed, so there is a done event but no delta.
      write_sse_event(ref, "response.function_call_arguments.done",
                      Json{{"item_id", id},
                           {"output_index", i},
                           {"name", member_or_null(item, "name")},
                           {"arguments", member_or_null(item, "arguments")}},
                      out);
    }
    // This must stay the last use of the item in the loop, because the move leaves it without its
    // content.
    write_sse_event(ref, "response.output_item.done", Json{{"output_index", i}, {"item", std::move(item)}}, out);
  }
  // A finish with an incomplete reason, such as "length" or "content_filter", ends the stream with
  // response.incomplete; the others end it with response.completed.
  write_sse_event(ref,
                  finish_words(ref.reply).incomplete_reason != nullptr ? "response.incomplete" : "response.completed",
                  Json{{"response", std::move(final_reply)}}, out);
  return out;
}

// The Responses closing events are written by hand too (items of custom and
// namespaced tools excepted): the same bytes and sequence numbers as the
// generic rendering, and the same failure, using no numbers, where a custom
// tool's input does not render.
TEST(ClientEvents, ResponsesClosingEventsMatchTheGenericJsonRendering) {
  ToolNameContext tools;
  tools.custom_tools.insert("apply_patch");
  tools.namespaced_names["mcp__fs__read"] = NamespacedName{"fs", "read"};
  struct Shape {
    const char* label;
    std::vector<ReplyItem> items;
    std::string finish_reason;
    UsageCounts usage;
  };
  // The last shape mixes text, a plain call, a custom call, a namespaced call and a call with
  // broken UTF-8, so hand-written items and those rendered as values follow each other in one
  // close. The numbers have to run on across each change.
  const Shape shapes[] = {
      {"nothing streamed", {}, "stop", {}},
      {"text", {ReplyItem::text("hi \"there\"\n")}, "stop", {15, 8, 5}},
      {"empty text cut by length", {ReplyItem::text("")}, "length", {3, 1, 9}},
      {"filtered", {ReplyItem::text("x\xE2\x82")}, "content_filter", {0, 0, 0}},
      {"text and calls of every kind",
       {ReplyItem::text("x"), ReplyItem::tool_call("call_\"1\"", "Read \\ \x01", "{\"a\":[1,2]}"),
        ReplyItem::tool_call("call_2", "apply_patch", "{\"input\":\"*** Begin\\n\"}"),
        ReplyItem::tool_call("call_3", "mcp__fs__read", "{}"), ReplyItem::tool_call("c\xFF", "f\xE2\x82", "[]")},
       "tool_calls",
       {std::numeric_limits<std::uint64_t>::max(), 7, 2}},
  };
  for (const Identity& identity : kIdentities) {
    for (const Shape& shape : shapes) {
      const std::string label = std::string(shape.label) + " / " + identity.id;
      ReplyAccumulator acc = make_accumulator(kChat, kResp, tools, identity.model);
      acc.reply.id = identity.id;
      acc.reply.created = identity.created;
      // The items are set directly and not streamed, so this test covers the close alone.
      acc.reply.items = shape.items;
      acc.reply.finish_reason = shape.finish_reason;
      acc.reply.usage = shape.usage;
      acc.completion_seen = true;
      // A start other than 0 shows that the close continues the count. With nothing streamed, the
      // one final event takes 7 and leaves 8; with a text item, three done events take 7 to 9, the
      // final event takes 10, and 11 is left.
      acc.sequence_number = 7;
      ReplyAccumulator ref = acc;
      Result<std::string> fast = finish_client_stream(acc);
      Result<std::string> generic = generic_responses_closing(ref);
      ASSERT_TRUE(fast.ok() && generic.ok()) << label;
      EXPECT_EQ(*fast, *generic) << label;
      EXPECT_EQ(acc.sequence_number, ref.sequence_number) << label;
    }
  }

  ReplyAccumulator bad = make_accumulator(kChat, kResp, tools);
  // The input is the number 5 and not a string, so the custom call cannot be rendered. The text in
  // front of it matters: a close that numbered events as it went would have used 3, 4 and 5 before
  // reaching the failure.
  bad.reply.items = {ReplyItem::text("x"), ReplyItem::tool_call("c", "apply_patch", "{\"input\":5}")};
  bad.completion_seen = true;
  bad.sequence_number = 3;
  ReplyAccumulator bad_ref = bad;
  Result<std::string> fast = finish_client_stream(bad);
  Result<std::string> generic = generic_responses_closing(bad_ref);
  ASSERT_FALSE(fast.ok());
  ASSERT_FALSE(generic.ok());
  EXPECT_EQ(fast.error().message, generic.error().message);
  // The number is still free and the stream still open, so a failure event can follow as number 3.
  EXPECT_EQ(bad.sequence_number, 3u);
  EXPECT_FALSE(bad.finished);
}

// The key decides which output is meant, not the item passed with it. A second open with the same
// key returns the first position and no events, so a caller may ask before every delta without
// checking whether the output exists.
TEST(ClientEvents, SameKeyOpensOneOutputOnly) {
  ReplyAccumulator acc = make_accumulator(kMsg, kMsg);
  auto first = open_stream_output(acc, "block:0", ReplyItem::text(""));
  auto second = open_stream_output(acc, "block:0", ReplyItem::tool_call("c", "f", ""));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->position, 0u);
  EXPECT_EQ(second->position, 0u);
  EXPECT_NE(first->events, "");
  EXPECT_EQ(second->events, "");
  ASSERT_EQ(acc.reply.items.size(), 1u);
  EXPECT_FALSE(acc.reply.items[0].is_tool_call()) << "the second item is dropped";
}

TEST(ClientEvents, ChatToolCallsAreNumberedAmongToolCallsOnly) {
  ReplyAccumulator acc = make_accumulator(kMsg, kChat);
  ASSERT_TRUE(emit_text_delta(acc, "block:0", "Let me look.").ok());
  auto first = emit_tool_call_delta(acc, "block:1", "c1", "read", "");
  auto second = emit_tool_call_delta(acc, "block:2", "c2", "grep", "");
  // The id and name are empty because the key "block:1" already leads to the opened call. The
  // delta goes to index 0 even though a later call has been opened since.
  auto args = emit_tool_call_delta(acc, "block:1", "", "", "{}");
  ASSERT_TRUE(first.ok() && second.ok() && args.ok());
  EXPECT_NE(first->find(
                R"("tool_calls":[{"function":{"arguments":"","name":"read"},"id":"c1","index":0,"type":"function"}])"),
            std::string::npos)
      << *first;
  EXPECT_NE(second->find(R"("id":"c2","index":1,"type":"function")"), std::string::npos) << *second;
  EXPECT_NE(args->find(R"("tool_calls":[{"function":{"arguments":"{}"},"index":0}])"), std::string::npos) << *args;
}

// The numbers inside the upstream keys play no part. The keys name items 5, 2 and 0 in that order,
// and the client still sees blocks 0, 1 and 2.
TEST(ClientEvents, MessagesBlocksAreNumberedInTheOrderTheyOpen) {
  ReplyAccumulator acc = make_accumulator(kResp, kMsg);
  std::string out;
  out += emit_tool_call_delta(acc, "item:5", "c", "f", "").value();
  out += emit_text_delta(acc, "item:2:0", "a").value();
  out += emit_text_delta(acc, "item:0:0", "b").value();
  std::vector<int> indexes;
  for (const auto& e : test_support::read_client_events(out)) {
    // Deltas carry an index too, so only the start events are collected; otherwise the list would
    // hold repeats.
    if (e.name == "content_block_start") indexes.push_back(e.json["index"].get<int>());
  }
  EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2}));
}

TEST(ClientEvents, ToolCallWithoutStartingArgumentsForAChatClient) {
  ReplyAccumulator acc = make_accumulator(kResp, kChat);
  std::string out;
  out += emit_tool_call_delta(acc, "item:0", "c", "f", "").value();
  // Empty arguments for a call that is already open write nothing. The four calls therefore give
  // one opening chunk and two argument chunks, which the outline shows as "args:0*2".
  out += emit_tool_call_delta(acc, "item:0", "", "", "").value();
  out += emit_tool_call_delta(acc, "item:0", "", "", "{\"a\"").value();
  out += emit_tool_call_delta(acc, "item:0", "", "", ":1}").value();
  EXPECT_EQ(test_support::event_outline(test_support::read_client_events(out), kChat), "tool:0, args:0*2");
}

TEST(ClientEvents, CustomToolCallOfAResponsesClientStreamsNoArguments) {
  ToolNameContext tools;
  tools.custom_tools.insert("apply_patch");
  ReplyAccumulator acc = make_accumulator(kChat, kResp, tools);
  std::string out;
  // The arguments arrive in two fragments, and neither is valid JSON alone. No plain input can be
  // taken from them yet, so the client sees just the opening item with an empty input.
  out += emit_tool_call_delta(acc, "tool:0", "c", "apply_patch", "{\"input\":").value();
  out += emit_tool_call_delta(acc, "tool:0", "", "", "\"x\"}").value();
  const auto events = test_support::read_client_events(out);
  EXPECT_EQ(test_support::event_outline(events, kResp), "response.output_item.added");
  EXPECT_EQ(events[0].json["item"]["type"], "custom_tool_call");
  EXPECT_EQ(events[0].json["item"]["input"], "");
}

TEST(ClientEvents, NamespacedToolKeepsItsNamespaceOnlyForAResponsesClient) {
  ToolNameContext tools;
  // Maps the flat name used with the upstream to the namespace and name that the Responses client
  // knows.
  tools.namespaced_names.emplace("vl_short", NamespacedName{"files", "read"});
  ReplyAccumulator responses = make_accumulator(kChat, kResp, tools);
  const auto added =
      test_support::read_client_events(emit_tool_call_delta(responses, "tool:0", "c", "vl_short", "").value());
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].json["item"]["namespace"], "files");
  EXPECT_EQ(added[0].json["item"]["name"], "read");

  ReplyAccumulator chat = make_accumulator(kResp, kChat, tools);
  const std::string opened = emit_tool_call_delta(chat, "item:0", "c", "vl_short", "").value();
  // Chat Completions has no field for a namespace, so the flat name is passed through unchanged.
  EXPECT_NE(opened.find(R"("name":"vl_short")"), std::string::npos) << opened;
}

// Worked example: a short Messages stream for a Responses client.
TEST(ClientEvents, MessagesTextStreamForAResponsesClient) {
  const std::string body =
      "event: message_start\ndata: "
      "{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":5,\"output_tokens\":1}}"
      "}\n\n"
      "event: content_block_start\ndata: "
      "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":"
      "\"\"}}\n\n"
      "event: content_block_delta\ndata: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
      "\"Hi\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: "
      "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_"
      "tokens\":2}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  const test_support::StreamRun run = test_support::run_stream(kMsg, kResp, body);
  ASSERT_EQ(run.error, "");
  const auto events = test_support::read_client_events(run.text);
  // message_start gives the first two events, the block start the next two, and the text delta
  // one. The remaining four belong to the close, and although the upstream also sends
  // content_block_stop, the item's done events appear once.
  const char* expected[] = {"response.created",           "response.in_progress",
                            "response.output_item.added", "response.content_part.added",
                            "response.output_text.delta", "response.output_text.done",
                            "response.content_part.done", "response.output_item.done",
                            "response.completed"};
  // Stops the test on a different count, because the loop below would otherwise read past the end
  // of the expected names.
  ASSERT_EQ(events.size(), std::size(expected));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, expected[i]);
    EXPECT_EQ(events[i].json["sequence_number"], i);
  }
  const std::string id = test_support::kStreamReplyId;
  EXPECT_EQ(events[4].data,
            R"({"content_index":0,"delta":"Hi","item_id":"msg_)" + id +
                R"(_0","logprobs":[],"output_index":0,"sequence_number":4,"type":"response.output_text.delta"})");
  EXPECT_EQ(
      events[5].data,
      R"({"content_index":0,"item_id":"msg_)" + id +
          R"(_0","logprobs":[],"output_index":0,"sequence_number":5,"text":"Hi","type":"response.output_text.done"})");
  const Json& response = events[8].json["response"];
  EXPECT_EQ(response["status"], "completed");
  EXPECT_EQ(response["output"][0]["content"][0]["text"], "Hi");
  // The input count of 5 comes from message_start and stays, since message_delta does not repeat
  // it. The output count there replaces the earlier one: the result is 2, not 1 + 2.
  EXPECT_EQ(response["usage"]["input_tokens"], 5);
  EXPECT_EQ(response["usage"]["output_tokens"], 2);
}

// Worked example: a Responses function call for a Chat Completions client.
TEST(ClientEvents, ResponsesFunctionCallForAChatClient) {
  // The body has no response.created event and starts directly with the function call. Its final
  // event repeats the complete arguments, which have already been streamed in two parts and must
  // not be sent again.
  const std::string body =
      "event: response.output_item.added\ndata: "
      "{\"type\":\"response.output_item.added\",\"output_index\":0,"
      "\"item\":{\"type\":\"function_call\",\"id\":\"fc_1\",\"call_id\":\"call_1\",\"name\":\"get_"
      "weather\",\"arguments\":\"\"}}\n\n"
      "event: response.function_call_arguments.delta\ndata: "
      "{\"type\":\"response.function_call_arguments.delta\",\"output_index\":0,\"delta\":\"{"
      "\\\"city\\\":\"}\n\n"
      "event: response.function_call_arguments.delta\ndata: "
      "{\"type\":\"response.function_call_arguments.delta\",\"output_index\":0,\"delta\":"
      "\"\\\"Paris\\\"}\"}\n\n"
      "event: response.completed\ndata: "
      "{\"type\":\"response.completed\",\"response\":{\"status\":\"completed\","
      "\"output\":[{\"type\":\"function_call\",\"call_id\":\"call_1\",\"name\":\"get_weather\","
      "\"arguments\":\"{\\\"city\\\":\\\"Paris\\\"}\"}],"
      "\"usage\":{\"input_tokens\":10,\"output_tokens\":6,\"input_tokens_details\":{\"cached_"
      "tokens\":4}}}}\n\n";
  const test_support::StreamRun run = test_support::run_stream(kResp, kChat, body);
  ASSERT_EQ(run.error, "");
  const std::string head = R"(data: {"choices":[{"delta":)";
  const std::string tail =
      R"(,"created":1700000000,"id":"resp_0123456789abcdef0123456789abcdef","model":"test-model","object":"chat.completion.chunk"})"
      "\n\n";
  // The finish argument is inserted as raw JSON, so callers pass null without quotes and a word
  // with them.
  auto chunk = [&](const std::string& delta, const std::string& finish) {
    return head + delta + R"(,"finish_reason":)" + finish + R"(,"index":0}])" + tail;
  };
  // The opening role chunk comes first although the upstream announced no response. The upstream
  // status is just "completed"; the tool call in the reply turns the finish into "tool_calls". The
  // total is 10 + 6 = 16, with the 4 cached tokens counted inside the 10 and not added.
  const std::string expected =
      chunk(R"({"content":"","role":"assistant"})", "null") +
      chunk(
          R"({"tool_calls":[{"function":{"arguments":"","name":"get_weather"},"id":"call_1","index":0,"type":"function"}]})",
          "null") +
      chunk(R"({"tool_calls":[{"function":{"arguments":"{\"city\":"},"index":0}]})", "null") +
      chunk(R"({"tool_calls":[{"function":{"arguments":"\"Paris\"}"},"index":0}]})", "null") +
      chunk("{}", R"("tool_calls")") +
      R"(data: {"choices":[],"created":1700000000,"id":"resp_0123456789abcdef0123456789abcdef","model":"test-model","object":"chat.completion.chunk","usage":{"completion_tokens":6,"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":4},"total_tokens":16}})"
      "\n\n"
      "data: [DONE]\n\n";
  EXPECT_EQ(run.text, expected);
}

}  // namespace
}  // namespace velmora::translation
