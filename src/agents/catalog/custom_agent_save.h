#pragma once
// The checks a custom agent passes before it is saved: its fields made ready
// (prepare_custom_agent_save, only reads), then, under the
// agent-configuration lock, that its stored version is not connected and that
// its configuration file belongs to no other agent (check_custom_agent_save).
// Thread-safe; no state.

#include <array>
#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "config/records/agent_records.h"
#include "config/records/app_config.h"

namespace velmora::agents {

inline constexpr std::string_view kDisconnectBeforeEditing = "Disconnect the agent before editing its configuration";
inline constexpr std::string_view kPathManagedByAnotherAgent = "Configuration path is already managed by another agent";

// The built-in agents whose files a custom agent may not share, in the order
// they are compared.
inline constexpr std::array<std::string_view, 11> kReservedConfigAgents = {
    "codex", "claude", "gemini", "grok", "kimi", "openclaw", "opencode", "hermes", "omp", "vorrik", "cursor"};

// `agent` as it will be stored: name and command trimmed; the injection
// derived by save_custom_agent_record from the command and the path text
// (config_path, else the given injection's path, else empty), replacing the
// given one; config_path the new injection's path, else the path text
// trimmed; then validate_custom_agent. Errors: theirs.
Result<config::CustomAgent> prepare_custom_agent_save(config::CustomAgent agent, const std::filesystem::path& home);

// With `config` read under the agent-configuration lock: kDisconnectBeforeEditing
// when the stored agent with this id (the first) has an injection whose file
// has an ownership record, whatever its port; kPathManagedByAnotherAgent when
// the agent's injection file is, by config_paths_collide, the file of another
// stored custom agent (one whose path cannot be resolved is skipped) or of a
// reserved built-in agent. Path resolution and record read errors are
// returned.
Status check_custom_agent_save(const config::AppConfig& config, const config::CustomAgent& agent,
                               const std::filesystem::path& home);

}  // namespace velmora::agents
