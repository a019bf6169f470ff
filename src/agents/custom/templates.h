#pragma once
// Internal to custom_agents: the template table.

#include <algorithm>
#include <array>
#include <string_view>

namespace velmora::agents {

struct AgentTemplate {
  std::string_view name;
  std::array<std::string_view, 2> extensions;  // an empty second slot: one extension
  bool messages = true;                        // accepts the Messages API too
  std::string_view default_path;
  std::string_view adapter;  // the writer format of agents/adapter_writers.h

  bool accepts_extension(std::string_view extension) const {
    return !extension.empty() && std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
  }
  bool accepts_api(std::string_view api) const { return api == "chat_completions" || (messages && api == "messages"); }
};

inline constexpr std::array<AgentTemplate, 6> kTemplates{{
    {"kimi", {"toml", ""}, true, "~/.kimi/config.toml", "kimi"},
    {"grok", {"toml", ""}, true, "~/.grok/config.toml", "grok"},
    {"hermes", {"yaml", "yml"}, false, "~/.hermes/config.yaml", "hermes"},
    {"openclaw", {"json", "jsonc"}, true, "~/.openclaw/openclaw.json", "openclaw"},
    {"opencode", {"json", "jsonc"}, true, "~/.config/opencode/opencode.json", "opencode"},
    {"kilo", {"json", "jsonc"}, true, "~/.config/kilo/kilo.jsonc", "kilo"},
}};

// The template named exactly `name`, or nullptr.
inline const AgentTemplate* find_template(std::string_view name) {
  for (const AgentTemplate& tmpl : kTemplates) {
    if (tmpl.name == name) return &tmpl;
  }
  return nullptr;
}

}  // namespace velmora::agents
