#pragma once
// The parts of the Gemini endpoint that need no server: reading the operation
// path ("<model>:<action>"), the local countTokens estimate and the one event
// of a streamGenerateContent reply. Pure functions, thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::translation {

enum class GeminiAction {
  count_tokens,             // answered locally
  generate_content,         // one JSON reply
  stream_generate_content,  // the whole reply as one event
  missing,                  // the operation holds no ":"
  unsupported,              // any other action text (compared case-sensitively)
};

struct GeminiOperation {
  std::string model;    // before the last ":" (so "a:b:generateContent" names a:b); empty without ":"
  bool stream = false;  // the operation ends with ":streamGenerateContent"
  GeminiAction action = GeminiAction::missing;
};

// Splits the path remainder after "/v1beta/models/" (percent-decoded, may hold "/").
GeminiOperation parse_gemini_operation(std::string_view operation);

// The error reply for an action the endpoint refuses.
struct ActionRefusal {
  unsigned status;
  std::string_view message;
};

// 400 "Invalid Gemini action" for `missing`, 501 "Unsupported Gemini action" for
// `unsupported`; nullopt for the three served actions.
std::optional<ActionRefusal> action_refusal(GeminiAction action);

// The countTokens estimate: the characters (not bytes) of `body` written as
// compact JSON with sorted member names, divided by 4, and at least 1.
std::uint64_t estimate_gemini_tokens(const nlohmann::json& body);

// {"totalTokens": estimate_gemini_tokens(body)}.
nlohmann::json count_tokens_reply(const nlohmann::json& body);

// "data: " + compact JSON of `reply` + "\n\n": the single event of a
// streamGenerateContent reply (no event name, no end marker).
std::string gemini_stream_event(const nlohmann::json& reply);

}  // namespace velmora::translation
