#pragma once
// Helpers for the stream translation tests: a driver that runs an upstream SSE
// body through the converter the way the gateway's translated body does, and a
// reader of the client events it produced.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "translation/response/reply_record.h"
#include "translation/stream/upstream_events.h"

namespace velmora::translation::test_support {

inline constexpr const char* kStreamReplyId = "resp_0123456789abcdef0123456789abcdef";
inline constexpr std::int64_t kStreamCreated = 1700000000;

ReplyAccumulator make_accumulator(ApiFormat upstream, ApiFormat client, ToolNameContext tools = {},
                                  std::string model = "test-model");

struct StreamRun {
  std::string text;                 // everything the client received
  std::vector<std::string> chunks;  // one entry per body chunk sent
  std::string error;                // the message passed to emit_stream_failure, if any
  bool finished = false;
};

// Feeds `upstream_body` in chunks of `chunk_size` bytes (0: all at once):
// opening events, the converted frames of each chunk as one body chunk
// (convert_stream_chunk), the
// remainder rule and the close at the end; any error ends the stream with the
// failure events, dropping what the failing chunk had produced.
StreamRun run_stream(ApiFormat upstream, ApiFormat client, std::string_view upstream_body, std::size_t chunk_size = 0,
                     ToolNameContext tools = {});
StreamRun run_stream(ReplyAccumulator& acc, std::string_view upstream_body, std::size_t chunk_size = 0);
// The same reading each event as `reading` says, showing the events to `watcher`.
StreamRun run_stream(ReplyAccumulator& acc, std::string_view upstream_body, std::size_t chunk_size,
                     EventReading reading, UpstreamEventWatcher* watcher);

// One client event: its SSE event name (empty for chat chunks) and data, with
// the data parsed as JSON (null for "[DONE]").
struct ClientEvent {
  std::string name;
  std::string data;
  nlohmann::json json;
};

// Reads client SSE text; fails the test when it is not whole events of JSON.
std::vector<ClientEvent> read_client_events(std::string_view text);

// The event types in order, runs of one type shortened to "type*count"; chat
// chunks are summarised by what they carry ("role", "content", "tool:N",
// "args:N", "finish:W", "usage", "[DONE]", "error").
std::string event_outline(const std::vector<ClientEvent>& events, ApiFormat client);

// What the client can rebuild from its events: the texts and tool calls in
// output order. The checker also enforces the client format's ordering rules
// and records each violation as a test failure.
struct RebuiltToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};
struct RebuiltReply {
  std::vector<std::string> texts;
  std::vector<RebuiltToolCall> tool_calls;
  std::string finish;  // finish word / stop reason / final status
  nlohmann::json usage;
};
RebuiltReply check_client_stream(const std::vector<ClientEvent>& events, ApiFormat client);

}  // namespace velmora::translation::test_support
