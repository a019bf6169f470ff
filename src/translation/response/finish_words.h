#pragma once
// How a reply ended, in every format's words: the one table for the replies
// written whole and the closing events of translated streams, and the one
// reading of a Messages stop reason.

#include <string>
#include <string_view>

#include "translation/response/reply_record.h"

namespace velmora::translation {

struct FinishWords {
  const char* chat;               // "finish_reason": stop, tool_calls, length, content_filter
  const char* messages;           // "stop_reason": end_turn, tool_use, max_tokens, refusal
  const char* responses_status;   // final "status": completed or incomplete
  const char* incomplete_reason;  // "incomplete_details.reason"; null when completed
};

// From the record's finish reason (Chat Completions words): "content_filter"
// and "length" keep their meaning; anything else is "tool_calls" when the reply
// holds a tool call, else "stop". Pure.
FinishWords finish_words(const ReplyRecord& record);

// A Messages "stop_reason" in Chat Completions words: "refusal" is
// "content_filter", "max_tokens" is "length", anything else "stop".
std::string messages_finish_reason(std::string_view stop_reason);

}  // namespace velmora::translation
