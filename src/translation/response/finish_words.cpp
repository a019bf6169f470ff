/*
 * Looks up how a reply ended in the words of each format, and turns a Messages stop reason back
 * into Chat Completions words.
 */
#include "translation/response/finish_words.h"

#include <algorithm>

namespace velmora::translation {

FinishWords finish_words(const ReplyRecord& record) {
  // This and the length test come before the search for tool calls, so a reply cut short with a
  // call in it still reports the cut.
  if (record.finish_reason == "content_filter") return {"content_filter", "refusal", "incomplete", "content_filter"};
  if (record.finish_reason == "length") return {"length", "max_tokens", "incomplete", "max_output_tokens"};
  const bool tool_calls =
      std::any_of(record.items.begin(), record.items.end(), [](const ReplyItem& item) { return item.is_tool_call(); });
  if (tool_calls) return {"tool_calls", "tool_use", "completed", nullptr};
  return {"stop", "end_turn", "completed", nullptr};
}

std::string messages_finish_reason(std::string_view stop_reason) {
  if (stop_reason == "refusal") return "content_filter";
  if (stop_reason == "max_tokens") return "length";
  // "tool_use" also ends here; finish_words recovers "tool_calls" from the record's items.
  return "stop";
}

}  // namespace velmora::translation
