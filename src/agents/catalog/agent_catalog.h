#pragma once
// The agents page's list: the ten built-in agents in a fixed order (codex,
// claude, gemini, grok, openclaw, hermes, opencode, cursor, kimi, omp) and
// then the user's custom agents; whether an agent is connected to a gateway
// port; an agent's configuration files; and opening an agent in a terminal.
//
// Everything here only reads (files, executables, ownership records), takes
// no lock and never fails except the launch. Run it on the blocking pool: it
// reads every agent's files and searches every executable on each call (the
// search path itself is computed once per process). Home directory: $HOME or
// the passwd entry; without one an empty path stands in (relative paths).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/catalog/agent_status.h"
#include "common/result.h"
#include "config/records/agent_records.h"
#include "config/records/app_config.h"

namespace velmora::agents {

inline constexpr std::string_view kAgentNotFound = "Agent not found";
inline constexpr std::string_view kAgentExecutableNotFound = "Agent executable not found";

// The catalogue's records, built-in first. `connected` is not meaningful here
// (list_agents sets it). Codex: ~/.codex/config.toml, `route_id` its top-level
// string `model`; Claude Code: ~/.claude/settings.json (strict JSON),
// `route_id` the string at /env/ANTHROPIC_MODEL; both count as installed when
// the file exists or the executable is found.
std::vector<agents::AgentStatus> describe_agents(const std::vector<config::CustomAgent>& custom_agents);

// describe_agents for `config`'s custom agents, with `connected` for its port
// and `route_id` as the page shows it: a model read from the files becomes
// the binding of the entry with that id in the agent's catalogue (the model
// text when none has it); with no model read, the agent's saved selection.
std::vector<agents::AgentStatus> list_agents(const config::AppConfig& config);

// True when one of the agent's files has an ownership record naming `port`
// or points at the gateway on `port`.
bool is_agent_connected(std::string_view agent_id, std::uint16_t port);

// is_agent_connected for the restore of one agent, where "cannot tell" must
// not pass for "not connected": a Vorrik database that cannot be read fails
// as vorrik_restore_failure gives the database's error ("Cannot restore
// Vorrik: database is locked").
Result<bool> is_agent_connected_for_restore(std::string_view agent_id, std::uint16_t port);

// codex: ~/.codex/config.toml; claude: ~/.claude/settings.json; any other id
// its agent_config_locations.
std::vector<std::filesystem::path> agent_config_paths(std::string_view agent_id);

// Whether some file of `agent_ids` (in id order, then file order) passes
// `test`; stops at the first that does. An error of `test` ends the walk and
// is returned.
using PathTest = std::function<Result<bool>(const std::filesystem::path&)>;
Result<bool> collect_agent_config_paths(const std::vector<std::string>& agent_ids, const PathTest& test);

// "~/" and the rest of `path` when it lies under the home directory (compared
// component by component), else the whole path.
std::string display_config_path(const std::filesystem::path& path);

// Opens the agent's executable, with a custom agent's arguments, in a new
// terminal window (platform/terminal_launch.h). Errors: kAgentNotFound,
// kAgentExecutableNotFound, platform::kTerminalLaunchUnsupported.
Status launch_agent_in_terminal(const std::vector<config::CustomAgent>& custom_agents, std::string_view agent_id);

}  // namespace velmora::agents
