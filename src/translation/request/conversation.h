#pragma once
// The neutral conversation: what a request's messages become between reading
// them in the client's format and writing them in the upstream's. It belongs to
// no format and keeps only what all three can carry without loss. Its texts
// view the request's value, which must outlive it.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::translation {

struct ContentPart {
  // Plain text; may be empty. Refusals are read as text too. A view: the
  // texts (system prompts, files in tool results) are most of a request.
  struct Text {
    std::string_view text;
  };
  // An image by address, or a data URL "data:{media type};base64,{payload}".
  struct Image {
    std::string url;
  };
  // A PDF document; `file_data` always begins "data:application/pdf;base64,".
  struct File {
    std::string filename;
    std::string file_data;
  };
  // A call made by the assistant; `arguments` is JSON text (written anew
  // for some clients, so it is held). The id and name are views.
  struct ToolCall {
    std::string_view id;
    std::string_view name;
    std::string arguments;
  };
  // The result returned for the call with `tool_use_id` (a view).
  struct ToolResult {
    std::string_view tool_use_id;
    std::vector<ContentPart> content;
    bool is_error = false;
  };

  std::variant<Text, Image, File, ToolCall, ToolResult> value;
};

// One message of the conversation. `role` is "system", "developer", "user",
// "assistant", or a client's own text that rendering refuses.
struct ConversationMessage {
  std::string role;
  std::vector<ContentPart> content;
};

// A deep copy of `part` (a tool result with its whole nested list).
inline ContentPart clone_content_part(const ContentPart& part) {
  return part;
}

}  // namespace velmora::translation
