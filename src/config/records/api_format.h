#pragma once
// The three upstream/client API formats and their names.

#include <string_view>

#include "common/result.h"

namespace velmora::config {

enum class ApiFormat { chat_completions, responses, messages };

// "" / "chat_completions" / "chat/completions" → chat_completions, "responses",
// "messages"; exact and case-sensitive. Anything else fails with
// "Unsupported API protocol: " followed by the text.
Result<ApiFormat> parse_api_format(std::string_view name);

// "chat_completions", "responses" or "messages".
std::string_view api_format_name(ApiFormat format);

}  // namespace velmora::config
