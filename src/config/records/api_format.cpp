/*
 * Maps API format names to the enum and back; all accepted spellings of chat_completions come back
 * as the one name "chat_completions".
 */
#include "config/records/api_format.h"

#include <string>

namespace velmora::config {

Result<ApiFormat> parse_api_format(std::string_view name) {
  if (name.empty() || name == "chat_completions" || name == "chat/completions") return ApiFormat::chat_completions;
  if (name == "responses") return ApiFormat::responses;
  if (name == "messages") return ApiFormat::messages;
  return make_error("Unsupported API protocol: " + std::string(name), ErrorKind::invalid_argument);
}

std::string_view api_format_name(ApiFormat format) {
  switch (format) {
    case ApiFormat::chat_completions:
      return "chat_completions";
    case ApiFormat::responses:
      return "responses";
    case ApiFormat::messages:
      return "messages";
  }
  // Reached only by a value outside the enumerators; it falls back to the format an empty name
  // stands for.
  return "chat_completions";
}

}  // namespace velmora::config
