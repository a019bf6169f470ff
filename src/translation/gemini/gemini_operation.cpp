/*
 * Turns an operation path into a model and an action, maps refused actions to an error status, and
 * builds the local token count and stream event from JSON bodies, keeping no state between calls.
 */
#include "translation/gemini/gemini_operation.h"

#include <algorithm>

#include "common/json/access.h"
#include "common/json/writer.h"
#include "common/utf8.h"

namespace velmora::translation {

GeminiOperation parse_gemini_operation(std::string_view operation) {
  GeminiOperation parsed;
  parsed.stream = operation.ends_with(":streamGenerateContent");
  const std::size_t colon = operation.rfind(':');
  // Without a colon the defaults stand: empty model, action `missing`, so action_refusal gives
  // 400. A trailing colon, as in "m:", leaves empty action text and ends as `unsupported`, 501.
  if (colon == std::string_view::npos) return parsed;
  parsed.model = std::string(operation.substr(0, colon));
  const std::string_view action = operation.substr(colon + 1);
  if (action == "countTokens") {
    parsed.action = GeminiAction::count_tokens;
  } else if (action == "generateContent") {
    parsed.action = GeminiAction::generate_content;
  } else if (action == "streamGenerateContent") {
    parsed.action = GeminiAction::stream_generate_content;
  } else {
    parsed.action = GeminiAction::unsupported;
  }
  return parsed;
}

std::optional<ActionRefusal> action_refusal(GeminiAction action) {
  switch (action) {
    case GeminiAction::missing:
      return ActionRefusal{400, "Invalid Gemini action"};
    case GeminiAction::unsupported:
      return ActionRefusal{501, "Unsupported Gemini action"};
    case GeminiAction::count_tokens:
    case GeminiAction::generate_content:
    case GeminiAction::stream_generate_content:
      return std::nullopt;
  }
  // Reached only by a value outside the enumerators, which is then not refused.
  return std::nullopt;
}

std::uint64_t estimate_gemini_tokens(const nlohmann::json& body) {
  const std::uint64_t characters = utf8_char_count(json::compact_json(body));
  // The division rounds down: `{"a":1}` has 7 characters and counts 1, while `{}` has 2, giving 0,
  // raised to 1.
  return std::max<std::uint64_t>(1, characters / 4);
}

nlohmann::json count_tokens_reply(const nlohmann::json& body) {
  return nlohmann::json{{"totalTokens", estimate_gemini_tokens(body)}};
}

std::string gemini_stream_event(const nlohmann::json& reply) {
  // The blank line ends the event, so the JSON must hold no raw line breaks.
  std::string event = "data: ";
  event += json::compact_json(reply);
  event += "\n\n";
  return event;
}

}  // namespace velmora::translation
