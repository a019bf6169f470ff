#pragma once
// The Claude Code connector: points ~/.claude/settings.json at the gateway
// (env base URL, placeholder token and model names, the top-level model, and
// a model picker listing the agent's catalogue) under an ownership record whose
// original is the pre-gateway text. The caller holds the agent-configuration
// lock; no state.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/records/agent_records.h"

namespace velmora::agents {

// One model-picker option: `model` the entry's id, `label` its name (its id
// when the name is blank), `description` "Velmora · " + id, `behavesAs`
// "claude-sonnet-4-6".
nlohmann::json claude_model_option(const config::Entry& entry);

// Connects the settings file at `settings` (strict JSON; written back sorted,
// two-space indented, without a final line break) to the gateway on `port`
// with the entry whose binding is `binding` as the model.
// Errors: "Default model must be selected", "create <dir>", backup errors,
// read errors, "parse existing Claude settings.json" (over the parser's
// message), "Claude settings must be a JSON object", "Claude settings env must
// be a JSON object", and take_config_ownership's (rolled back).
Status connect_claude_code(std::uint16_t port, std::string_view binding, const std::vector<config::Entry>& entries,
                           const std::filesystem::path& settings);

// The entry whose binding equals `binding` byte for byte, first match;
// "Default model must be selected" when there is none.
Result<const config::Entry*> selected_entry(const std::vector<config::Entry>& entries, std::string_view binding);

}  // namespace velmora::agents
