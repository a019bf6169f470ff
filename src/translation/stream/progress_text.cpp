/*
 * Reduces the events of a streamed reply to the text they add and a reasoning flag.
 * stream_progress_text cuts a chunk into frames, parses each one and hands it to the reader of its
 * format, keeping results that carry text or the flag. What lasts between calls is the pending
 * buffer, so chunks must be fed in stream order. progress_text_json then turns one message into
 * JSON text.
 */
#include "translation/stream/progress_text.h"

#include "common/json/access.h"
#include "common/json/writer.h"

namespace velmora::translation {
namespace {

constexpr std::string_view kReasoningPrefix = "response.reasoning";

// A text member that decides the reasoning flag: present as a text, it decides
// even when empty.
const Json* text_member(const Json* value, std::string_view key) {
  const Json* m = find_member(value, key);
  return m != nullptr && m->is_string() ? m : nullptr;
}

ProgressText chat_progress(const Json& event) {
  ProgressText out;
  const Json* choices = as_array(find_member(event, "choices"));
  const Json* delta = find_member(find_element(choices, 0), "delta");
  out.text = std::string(text_or_empty(text_member(delta, "content")));
  // The second name is tried when the first is missing or not a text. With "reasoning_content"
  // null and "reasoning" set to "hm" the flag is true; with "reasoning_content" an empty text it
  // is false, whatever "reasoning" holds.
  if (const Json* r = text_member(delta, "reasoning_content")) {
    out.reasoning = !r->get_ref<const std::string&>().empty();
  } else if (const Json* r2 = text_member(delta, "reasoning")) {
    out.reasoning = !r2->get_ref<const std::string&>().empty();
  }
  return out;
}

ProgressText responses_progress(const Json& event) {
  ProgressText out;
  const Json* type = text_member(&event, "type");
  if (type == nullptr) return out;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "response.output_text.delta" || t == "response.refusal.delta") {
    out.text = std::string(text_or_empty(text_member(&event, "delta")));
  }
  // Judged by the start of the type alone, so an event of this family raises the flag even when it
  // brings no text.
  out.reasoning = t.starts_with(kReasoningPrefix);
  return out;
}

ProgressText messages_progress(const Json& event) {
  ProgressText out;
  const Json* delta = find_member(event, "delta");
  const Json* block = find_member(event, "content_block");
  // A text in the delta wins even when empty; the content block's text is a fallback for events
  // that open a block.
  if (const Json* t = text_member(delta, "text")) {
    out.text = t->get<std::string>();
  } else {
    out.text = std::string(text_or_empty(text_member(block, "text")));
  }
  out.reasoning =
      is_text(find_member(delta, "type"), "thinking_delta") || is_text(find_member(block, "type"), "thinking");
  return out;
}

}  // namespace

Result<std::vector<ProgressText>> stream_progress_text(SsePendingBuffer& pending, std::string_view chunk,
                                                       ApiFormat format) {
  ASSIGN_OR_RETURN(std::vector<SseFrame> frames, split_sse_frames(pending, chunk));
  std::vector<ProgressText> out;
  for (const SseFrame& frame : frames) {
    // This marker is not valid JSON, so it must be skipped before parsing, or it would fail the
    // call and lose the messages already gathered.
    if (frame.data == "[DONE]") continue;
    ASSIGN_OR_RETURN(const Json event, parse_json_document(frame.data));
    if (!event.is_object()) continue;
    ProgressText message;
    switch (format) {
      case ApiFormat::chat_completions:
        message = chat_progress(event);
        break;
      case ApiFormat::responses:
        message = responses_progress(event);
        break;
      case ApiFormat::messages:
        message = messages_progress(event);
        break;
    }
    if (!message.text.empty() || message.reasoning) out.push_back(std::move(message));
  }
  return out;
}

std::string progress_text_json(const ProgressText& message) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // Keys are written by hand in ascending order, so a new member has to be put at its sorted
  // place.
  w.key("reasoning");
  w.boolean(message.reasoning);
  w.key("text");
  w.string(message.text);
  w.end_object();
  return out;
}

}  // namespace velmora::translation
