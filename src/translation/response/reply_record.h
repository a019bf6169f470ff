#pragma once
// The neutral reply: what an upstream reply (whole or streamed) becomes before
// it is written in the client's format. It keeps assistant text and tool calls;
// reasoning is dropped and a refusal is ordinary text.
//
// A record's identity (id and creation time) comes in a ReplyStamp:
// new_reply_stamp() draws a fresh one, tests and callers that must be
// reproducible pass their own.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "translation/request/api_format.h"
#include "translation/request/tool_name_context.h"
#include "translation/response/usage.h"

namespace velmora::translation {

struct ReplyItem {
  // Assistant text (also a refusal text); may be empty.
  struct Text {
    std::string text;
  };
  // A tool call: the upstream's call id, the tool name as the upstream used it
  // (a shortened name for a namespaced tool) and the arguments as JSON text.
  struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;
  };

  std::variant<Text, ToolCall> value;

  static ReplyItem text(std::string text) { return ReplyItem{Text{std::move(text)}}; }
  static ReplyItem tool_call(std::string id, std::string name, std::string arguments) {
    return ReplyItem{ToolCall{std::move(id), std::move(name), std::move(arguments)}};
  }
  bool is_tool_call() const { return std::holds_alternative<ToolCall>(value); }
};

// Identity of a new reply, made by the caller: `id` is "resp_" and 32 lowercase
// hex digits (see make_response_id); `created` is Unix seconds, UTC.
struct ReplyStamp {
  std::string id;
  std::int64_t created = 0;
};

// "resp_" followed by the hex digits of `uuid` (a version-4 UUID in any case,
// with or without hyphens), lowercased, hyphens dropped.
std::string make_response_id(std::string_view uuid);

struct ReplyRecord {
  std::string id;
  std::string model;
  std::vector<ReplyItem> items;        // in upstream order
  std::string finish_reason = "stop";  // Chat Completions words, or a chat upstream's own
  UsageCounts usage;
  std::int64_t created = 0;
};

// A fresh identity: make_response_id of a new random version-4 UUID, and the
// system clock's Unix time in whole seconds. Thread-safe.
ReplyStamp new_reply_stamp();

// A record with the stamp's id and time, no items, finish reason "stop" and
// zero usage. Cannot fail.
ReplyRecord new_response_record(std::string model, ReplyStamp stamp);

// new_response_record(model, new_reply_stamp()).
ReplyRecord new_response_record(std::string model);

// Upstream event data a translated stream may take in before it fails (16 MiB).
inline constexpr std::uint64_t kMaxTranslatedStreamBytes = 16ull * 1024 * 1024;

// State of one translated stream; owned by that stream's body and used by one
// task at a time.
struct ReplyAccumulator {
  ReplyRecord reply;
  ToolNameContext tool_names;  // of the converted request; empty when unconverted
  // Position in reply.items of each output the stream opened; keys "tool:{}",
  // "item:{}", "block:{}", "final:{}".
  std::map<std::string, std::size_t, std::less<>> open_outputs;
  std::uint64_t sequence_number = 0;  // next Responses event's "sequence_number"
  std::uint64_t total_bytes = 0;      // upstream event data taken in so far
  bool finished = false;              // false -> true once
  bool completion_seen = false;       // false -> true once
  ApiFormat upstream_format = ApiFormat::chat_completions;
  ApiFormat client_format = ApiFormat::chat_completions;
};

// A fresh accumulator around new_response_record(model, stamp).
ReplyAccumulator new_reply_accumulator(std::string model, ReplyStamp stamp, ToolNameContext tool_names,
                                       ApiFormat upstream, ApiFormat client);

// Nothing when every tool call has an id, a name and arguments that are one
// JSON document; otherwise the first failure in item order: "Upstream tool call
// is missing its ID or name" or tool_arguments_error(). Text is not examined.
Status missing_tool_call_id_error(const ReplyRecord& record);

// "Upstream returned incomplete or invalid tool arguments"
Error tool_arguments_error();

}  // namespace velmora::translation
