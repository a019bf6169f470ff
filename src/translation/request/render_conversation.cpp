/*
 * Writes neutral messages in the shape of one upstream API, either as JSON values or, for Chat
 * Completions, straight into a string. Each message has its role mapped and checked, and then its
 * parts are walked in order. Plain parts wait until a tool result, or for Responses also a tool
 * call, forces them out as a message, while the Messages path turns each part into a block of a
 * turn. The value path and the text path for Chat Completions are separate code that must give the
 * same messages, so a change to one needs the same change in the other.
 */
#include "translation/request/render_conversation.h"

#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "common/json/access.h"
#include "common/json/writer.h"
#include "translation/request/content_parts.h"
#include "translation/request/conversion_error.h"

namespace velmora::translation {
namespace {

using Parts = std::vector<ContentPart>;

// A message's role as every upstream gets it: "developer" is "system".
Result<std::string> upstream_role(const ConversationMessage& message) {
  // The mapped role is checked, but the error names the role as the client gave it. A "tool" role
  // fails here; the reader has already turned such messages into "user" ones.
  std::string role = message.role == "developer" ? "system" : message.role;
  // The text path writes the role between quotes without escaping, so a role added here must need
  // no JSON escaping.
  if (role != "system" && role != "user" && role != "assistant") {
    return make_error("Unsupported role: " + message.role, ErrorKind::invalid_argument);
  }
  return role;
}

Result<Json> render_parts(const Parts& parts, ApiFormat target, std::string_view role) {
  Json out = Json::array();
  for (const ContentPart& part : parts) {
    ASSIGN_OR_RETURN(Json value, render_content_part(part, target, role));
    out.push_back(std::move(value));
  }
  return out;
}

// Appends the pending parts as one message of `role` and empties them.
Status render_message(std::string_view role, ApiFormat target, Parts& pending, std::vector<Json>& out) {
  // Callers can flush without checking first: with nothing pending no message is written, so two
  // tool results in a row leave no empty message between them.
  if (pending.empty()) return ok_status();
  ASSIGN_OR_RETURN(Json content, render_parts(pending, target, role));
  out.push_back(Json{{"role", role}, {"content", std::move(content)}});
  pending.clear();
  return ok_status();
}

// Gives the single string that a "tool" message carries: texts a and b become a, a newline and b,
// and an empty list becomes an empty string.
Result<std::string> join_tool_result_text(const Parts& content) {
  std::string joined;
  // A flag rather than a test for an empty `joined`: after an empty first text the second must
  // still get its newline.
  bool first = true;
  for (const ContentPart& part : content) {
    const auto* text = std::get_if<ContentPart::Text>(&part.value);
    if (text == nullptr) return unsupported_feature_error("non-text tool results for this upstream");
    if (!first) joined.push_back('\n');
    joined += text->text;
    first = false;
  }
  return joined;
}

// The objects that take this text have no error member, so a failure is marked in the text itself:
// timeout becomes "Tool error: timeout".
Result<std::string> tool_result_text(const ContentPart::ToolResult& result) {
  ASSIGN_OR_RETURN(std::string joined, join_tool_result_text(result.content));
  return result.is_error ? "Tool error: " + joined : joined;
}

// Tells what can stand in a message's content. The renderers take any other part to be a ToolCall
// or a ToolResult, and std::get throws on anything else, so a new kind of part has to be added
// here or given a branch of its own.
bool is_plain_part(const ContentPart& part) {
  return std::holds_alternative<ContentPart::Text>(part.value) ||
         std::holds_alternative<ContentPart::Image>(part.value) ||
         std::holds_alternative<ContentPart::File>(part.value);
}

// Tool results become messages of their own, while calls are collected for one closing message. An
// assistant message with text a and calls c1 and c2 gives one message with content [a] and two
// tool_calls; a user message with result r1 and text b gives a "tool" message and then a user
// message.
Status render_for_chat(const std::string& role, const Parts& parts, std::vector<Json>& out) {
  Parts pending;
  Json tool_calls = Json::array();
  for (const ContentPart& part : parts) {
    if (is_plain_part(part)) {
      pending.push_back(clone_content_part(part));
    } else if (const auto* call = std::get_if<ContentPart::ToolCall>(&part.value)) {
      tool_calls.push_back(Json{{"id", call->id},
                                {"type", "function"},
                                {"function", Json{{"name", call->name}, {"arguments", call->arguments}}}});
    } else {
      const auto& result = std::get<ContentPart::ToolResult>(part.value);
      // Plain parts that came before the result go out first, which keeps them ahead of it in the
      // list.
      RETURN_IF_ERROR(render_message(role, ApiFormat::chat_completions, pending, out));
      ASSIGN_OR_RETURN(std::string text, tool_result_text(result));
      out.push_back(Json{{"role", "tool"}, {"tool_call_id", result.tool_use_id}, {"content", std::move(text)}});
    }
  }
  if (tool_calls.empty()) return render_message(role, ApiFormat::chat_completions, pending, out);
  // Calls with no plain parts beside them go out with a null content, not an empty array.
  Json content = nullptr;
  if (!pending.empty()) {
    ASSIGN_OR_RETURN(content, render_parts(pending, ApiFormat::chat_completions, role));
  }
  out.push_back(Json{{"role", "assistant"}, {"content", std::move(content)}, {"tool_calls", std::move(tool_calls)}});
  return ok_status();
}

// Calls and outputs are items beside the messages here, so either one flushes the pending parts
// and the order of the parts is kept exactly: text a, call c1, text b gives a message, a
// function_call and another message.
Status render_for_responses(const std::string& role, const Parts& parts, std::vector<Json>& out) {
  Parts pending;
  for (const ContentPart& part : parts) {
    if (is_plain_part(part)) {
      pending.push_back(clone_content_part(part));
      continue;
    }
    RETURN_IF_ERROR(render_message(role, ApiFormat::responses, pending, out));
    if (const auto* call = std::get_if<ContentPart::ToolCall>(&part.value)) {
      out.push_back(
          Json{{"type", "function_call"}, {"call_id", call->id}, {"name", call->name}, {"arguments", call->arguments}});
      continue;
    }
    const auto& result = std::get<ContentPart::ToolResult>(part.value);
    Json output;
    // A failed result is reduced to text to carry its error mark, so it must consist of texts
    // only. Any other result keeps its parts as an array.
    if (result.is_error) {
      ASSIGN_OR_RETURN(std::string text, tool_result_text(result));
      output = std::move(text);
    } else {
      ASSIGN_OR_RETURN(output, render_parts(result.content, ApiFormat::responses, "user"));
    }
    out.push_back(
        Json{{"type", "function_call_output"}, {"call_id", result.tool_use_id}, {"output", std::move(output)}});
  }
  return render_message(role, ApiFormat::responses, pending, out);
}

Result<Json> messages_block(const ContentPart& part, std::string_view role) {
  if (const auto* call = std::get_if<ContentPart::ToolCall>(&part.value)) {
    // The neutral form keeps arguments as text, but "input" is a JSON value, so the text is parsed
    // here and a parse failure fails the whole rendering.
    ASSIGN_OR_RETURN(Json input, parse_json_document(call->arguments));
    return Json{{"type", "tool_use"}, {"id", call->id}, {"name", call->name}, {"input", std::move(input)}};
  }
  if (const auto* result = std::get_if<ContentPart::ToolResult>(&part.value)) {
    ASSIGN_OR_RETURN(Json content, render_parts(result->content, ApiFormat::messages, "user"));
    return Json{{"type", "tool_result"},
                {"tool_use_id", result->tool_use_id},
                {"content", std::move(content)},
                {"is_error", result->is_error}};
  }
  return render_content_part(part, ApiFormat::messages, role);
}

Status render_for_messages(const std::string& role, const Parts& parts, std::vector<Json>& out) {
  Json blocks = Json::array();
  for (const ContentPart& part : parts) {
    ASSIGN_OR_RETURN(Json block, messages_block(part, role));
    blocks.push_back(std::move(block));
  }
  // A message without parts adds no turn.
  if (blocks.empty()) return ok_status();
  // Neighbouring messages of one role are merged into one turn: two user messages with the results
  // of c1 and c2 become one user turn with two tool_result blocks.
  if (!out.empty() && is_text(find_member(out.back(), "role"), role)) {
    // Surely an array, since the turns in `out` are written only below, with `blocks` as their
    // content.
    Json& content = out.back()["content"];
    for (Json& block : blocks) content.push_back(std::move(block));
    return ok_status();
  }
  out.push_back(Json{{"role", role}, {"content", std::move(blocks)}});
  return ok_status();
}

// The text of one chat message list, built up element by element.
class ChatMessagesText {
 public:
  // The plain parts (texts, images, files) among a run of a message's parts:
  // the ones written together as one message's content.
  using Run = std::span<const ContentPart>;

  // Keeps a reference, so the string must outlive this object. One object has to serve the whole
  // list, because it remembers across messages whether a comma is due.
  explicit ChatMessagesText(std::string& out) : out_(out) {}

  // Starts the next element's object.
  std::string& element() {
    // Only the opening brace is written; whoever asks for the element writes its members and the
    // closing brace.
    out_ += first_ ? "{" : ",{";
    first_ = false;
    return out_;
  }

  // Appends the run's plain parts as a content array ("[...]").
  Status parts(Run run, std::string_view role) {
    out_ += '[';
    // Skipped parts must not leave a comma behind, so the comma depends on what was written and
    // not on the position in the run.
    bool first = true;
    for (const ContentPart& part : run) {
      // A run is a slice of the message's own parts and can have tool calls among them.
      if (!is_plain_part(part)) continue;
      if (!first) out_ += ',';
      first = false;
      // Texts skip the step through a JSON value. The keys stand in alphabetical order, as
      // nlohmann::json keeps them, and the object has to stay equal to what render_content_part
      // gives for a text.
      if (const auto* text = std::get_if<ContentPart::Text>(&part.value)) {
        out_ += "{\"text\":";
        json::append_compact_string(out_, text->text);
        out_ += ",\"type\":\"text\"}";
        continue;
      }
      ASSIGN_OR_RETURN(const Json value, render_content_part(part, ApiFormat::chat_completions, role));
      json::append_compact_json(out_, value);
    }
    out_ += ']';
    return ok_status();
  }

  // The run's plain parts as one message of `role` (none when there are none).
  Status message(std::string_view role, Run run) {
    // Checked before element() is called, since an opened object cannot be taken back from the
    // string.
    if (!has_plain_part(run)) return ok_status();
    element() += "\"content\":";
    RETURN_IF_ERROR(parts(run, role));
    // A role upstream_role let through is a plain word.
    out_ += ",\"role\":\"";
    out_ += role;
    out_ += "\"}";
    return ok_status();
  }

  static bool has_plain_part(Run run) {
    for (const ContentPart& part : run) {
      if (is_plain_part(part)) return true;
    }
    return false;
  }

 private:
  std::string& out_;
  // Kept as a flag because the string may already hold other text before the list, so its length
  // tells nothing.
  bool first_ = true;
};

// render_for_chat writing text: the same messages in the same order. The
// plain parts since the last tool result are pending; a message's calls all
// go into its closing assistant message. Both are read from the parts where
// they lie rather than gathered into lists.
Status append_chat_messages(const std::string& role, const Parts& parts, ChatMessagesText& out) {
  // Index of the first part not yet covered by a written message. With text a, result r1 and text
  // b, the result at 1 writes the run [0, 1), the index moves to 2, and b is left for the end.
  std::size_t pending_from = 0;
  bool has_calls = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ContentPart& part = parts[i];
    if (is_plain_part(part)) continue;
    if (std::holds_alternative<ContentPart::ToolCall>(part.value)) {
      has_calls = true;
      continue;
    }
    const auto& result = std::get<ContentPart::ToolResult>(part.value);
    RETURN_IF_ERROR(out.message(role, ChatMessagesText::Run(parts).subspan(pending_from, i - pending_from)));
    pending_from = i + 1;
    // A result of one text, the usual one, is written as it stands rather
    // than joined into a copy first.
    const auto* sole = result.content.size() == 1 && !result.is_error
                           ? std::get_if<ContentPart::Text>(&result.content.front().value)
                           : nullptr;
    // Declared outside the branch because the text written below may be a view of it.
    std::string joined;
    if (sole == nullptr) {
      ASSIGN_OR_RETURN(joined, tool_result_text(result));
    }
    std::string& text_out = out.element();
    text_out += "\"content\":";
    // Both choices become a std::string_view, so neither text is copied.
    json::append_compact_string(text_out, sole != nullptr ? sole->text : std::string_view(joined));
    text_out += ",\"role\":\"tool\",\"tool_call_id\":";
    json::append_compact_string(text_out, result.tool_use_id);
    text_out += '}';
  }
  // When the last part is a result, the index equals the number of parts and the run is empty,
  // which subspan allows.
  const ChatMessagesText::Run pending = ChatMessagesText::Run(parts).subspan(pending_from);
  if (!has_calls) return out.message(role, pending);
  // This is the same string that out.parts() appends to, so direct writes and its writes follow
  // each other in order.
  std::string& text_out = out.element();
  text_out += "\"content\":";
  if (!ChatMessagesText::has_plain_part(pending)) {
    text_out += "null";
  } else {
    RETURN_IF_ERROR(out.parts(pending, role));
  }
  text_out += ",\"role\":\"assistant\",\"tool_calls\":[";
  bool first = true;
  // Goes over all parts, not just the pending run, because a call that stands before a tool result
  // belongs to this closing message too.
  for (const ContentPart& part : parts) {
    const auto* call = std::get_if<ContentPart::ToolCall>(&part.value);
    if (call == nullptr) continue;
    if (!first) text_out += ',';
    first = false;
    text_out += "{\"function\":{\"arguments\":";
    // Arguments go out as a JSON string that holds JSON text, so their quotes are escaped: {"a":1}
    // is written as "{\"a\":1}".
    json::append_compact_string(text_out, call->arguments);
    text_out += ",\"name\":";
    json::append_compact_string(text_out, call->name);
    text_out += "},\"id\":";
    json::append_compact_string(text_out, call->id);
    text_out += ",\"type\":\"function\"}";
  }
  text_out += "]}";
  return ok_status();
}

}  // namespace

namespace {

// About the text a part is written as (its texts and some room for the
// members around them): the message list is mostly those texts, so it gets
// its room at once rather than through a copy at each doubling.
std::size_t written_size(const ContentPart& part) {
  // A rough allowance, and escapes are not counted. An estimate that is too low only costs another
  // growth of the string.
  constexpr std::size_t kFraming = 48;
  return std::visit(
      [](const auto& p) -> std::size_t {
        using Part = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<Part, ContentPart::Text>) {
          return p.text.size() + kFraming;
        } else if constexpr (std::is_same_v<Part, ContentPart::Image>) {
          return p.url.size() + kFraming;
        } else if constexpr (std::is_same_v<Part, ContentPart::File>) {
          return p.filename.size() + p.file_data.size() + kFraming;
        } else if constexpr (std::is_same_v<Part, ContentPart::ToolCall>) {
          return p.id.size() + p.name.size() + p.arguments.size() + 2 * kFraming;
        } else {
          // A result holds parts itself, so their sizes are added by recursion.
          std::size_t size = p.tool_use_id.size() + kFraming;
          for (const ContentPart& inner : p.content) size += written_size(inner);
          return size;
        }
      },
      part.value);
}

}  // namespace

Status append_chat_conversation_json(const std::vector<ConversationMessage>& messages, std::string& out) {
  // Two for the brackets and 32 for each message: one message with a single text of 100 bytes
  // reserves 2 + 32 + 148 = 182 bytes.
  std::size_t size = 2;
  for (const ConversationMessage& message : messages) {
    size += 32;
    for (const ContentPart& part : message.content) size += written_size(part);
  }
  // The text is appended, so the room already used by `out` is counted in.
  out.reserve(out.size() + size);
  out += '[';
  ChatMessagesText text(out);
  for (const ConversationMessage& message : messages) {
    // Roles are checked one message at a time, as in render_conversation; checking them all up
    // front could report a different error first.
    ASSIGN_OR_RETURN(const std::string role, upstream_role(message));
    RETURN_IF_ERROR(append_chat_messages(role, message.content, text));
  }
  out += ']';
  return ok_status();
}

Result<RenderedConversation> render_conversation(const std::vector<ConversationMessage>& messages, ApiFormat upstream) {
  RenderedConversation rendered;
  for (const ConversationMessage& message : messages) {
    ASSIGN_OR_RETURN(const std::string role, upstream_role(message));
    // Messages keeps system text apart from the turns, so system messages from anywhere in the
    // list are gathered here in order. They add no turn, so user messages on both sides of one are
    // merged into a single turn. Other upstreams get system messages in their place in the list.
    if (role == "system" && upstream == ApiFormat::messages) {
      for (const ContentPart& part : message.content) {
        ASSIGN_OR_RETURN(Json block, render_content_part(part, ApiFormat::messages, "system"));
        rendered.system.push_back(std::move(block));
      }
      continue;
    }
    switch (upstream) {
      case ApiFormat::chat_completions:
        RETURN_IF_ERROR(render_for_chat(role, message.content, rendered.messages));
        break;
      case ApiFormat::responses:
        RETURN_IF_ERROR(render_for_responses(role, message.content, rendered.messages));
        break;
      case ApiFormat::messages:
        RETURN_IF_ERROR(render_for_messages(role, message.content, rendered.messages));
        break;
    }
  }
  return rendered;
}

}  // namespace velmora::translation
