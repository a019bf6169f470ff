/*
 * Names the calling agent from request headers, trying the most explicit evidence first and
 * stopping at the first hit. An explicit agent header wins, then an agent name embedded in a
 * placeholder key, then a marker found in the user agent. The key sources share one parser, so the
 * same key yields the same name whichever header carries it.
 */
#include "gateway/server/agent_identity.h"

#include <array>
#include <utility>

#include "common/text.h"
#include "common/utf8.h"
#include "http/header_text.h"

namespace velmora::gateway {
namespace {

constexpr std::string_view kKeyPrefix = "velmora-local-";
constexpr std::size_t kMaxKeyAgent = 80;
constexpr std::size_t kMaxAgentChars = 80;

// Markers of the lower-cased user agent, in the order they are tested.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kUserAgents{{
    {"velmora/", "Velmora"},
    {"codex", "Codex"},
    {"claude", "Claude Code"},
    {"gemini", "Gemini CLI"},
    {"opencode", "OpenCode"},
    {"openclaw", "OpenClaw"},
    {"kimi", "Kimi"},
    {"hermes", "Hermes"},
    {"vorrik", "Vorrik"},
    {"oh-my-pi", "OMP"},
    {"omp/", "OMP"},
    {"grok", "Grok Build"},
    {"cline", "Cline"},
    {"aider", "Aider"},
}};

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Splits at the first space only: with "Bearer  velmora-local-x" (two spaces) the key starts with
// a space and fails the prefix test.
std::optional<std::string> bearer_agent(const http::Headers& headers) {
  const std::string* value = readable_header(headers, "authorization");
  if (value == nullptr) return std::nullopt;
  const std::size_t space = value->find(' ');
  if (space == std::string::npos) return std::nullopt;
  const std::string_view scheme(value->data(), space);
  constexpr std::string_view kBearer = "bearer";
  if (!ascii_iequals(scheme, kBearer)) return std::nullopt;
  return placeholder_key_agent(std::string_view(*value).substr(space + 1));
}

std::optional<std::string> header_key_agent(const http::Headers& headers, std::string_view name) {
  const std::string* value = readable_header(headers, name);
  if (value == nullptr) return std::nullopt;
  return placeholder_key_agent(*value);
}

}  // namespace

std::optional<std::string> placeholder_key_agent(std::string_view key) {
  // The prefix is 14 bytes, so keys of 15 to 94 bytes pass; the agent part is never empty, and an
  // overlong one is rejected, not cut.
  if (key.size() <= kKeyPrefix.size() || key.size() > kKeyPrefix.size() + kMaxKeyAgent) return std::nullopt;
  if (key.substr(0, kKeyPrefix.size()) != kKeyPrefix) return std::nullopt;
  const std::string_view agent = key.substr(kKeyPrefix.size());
  for (char c : agent) {
    if (!is_key_char(c)) return std::nullopt;
  }
  return std::string(agent);
}

std::string identify_agent(const http::Headers& headers) {
  if (const std::string* named = readable_header(headers, "x-velmora-agent"); named && !named->empty()) {
    // Readable text is ASCII, so characters and bytes agree here.
    return std::string(utf8_prefix_chars(*named, kMaxAgentChars));
  }
  // A key that is not a placeholder gives no name, so a real credential falls through to the next
  // source.
  if (auto agent = bearer_agent(headers)) return *agent;
  if (auto agent = header_key_agent(headers, "x-api-key")) return *agent;
  if (auto agent = header_key_agent(headers, "x-goog-api-key")) return *agent;

  std::string ua;
  if (const std::string* value = readable_header(headers, "user-agent")) ua = ascii_lower(*value);
  // Markers match anywhere in the text and the first table entry wins: "codex velmora/1" gives
  // Velmora. An absent header leaves an empty string, which matches none.
  for (const auto& [marker, agent] : kUserAgents) {
    if (ua.find(marker) != std::string::npos) return std::string(agent);
  }
  return "Unknown agent";
}

}  // namespace velmora::gateway
