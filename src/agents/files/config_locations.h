#pragma once
// Where each built-in agent keeps its configuration, and which environment
// variables move it. Holds no state and takes no lock; reads the environment
// (HOME included) on every call, so tests can point it at a temporary folder.
//
//   omp       $PI_CODING_AGENT_DIR or ~/.omp/agent: models.yml, config.yml
//   grok      $GROK_HOME or ~/.grok: config.toml
//   kimi      ~/.kimi-code/config.toml, else an existing ~/.kimi/config.toml
//   hermes    $HERMES_HOME or ~/.hermes: config.yaml
//   gemini    ~/.gemini: settings.json, .env
//   cursor    $CURSOR_CONFIG_DIR or ~/.cursor: cli-config.json
//   openclaw  $OPENCLAW_CONFIG_PATH (the file), else $OPENCLAW_STATE_DIR or
//             ~/.openclaw: openclaw.json
//   opencode  $OPENCODE_CONFIG (the file), else ($XDG_CONFIG_HOME or
//             ~/.config)/opencode: opencode.jsonc when it exists, else opencode.json
//   vorrik    $VORRIK_HOME or ~/.vorrik: vorrik.db
// A directory variable set to the empty text counts as unset; a file variable
// set to the empty text is the (empty) answer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::agents {

// The configuration files of `agent_id` under `home`, main file first; empty
// for an id not listed above. Never fails; "exists" follows links and counts
// an error while asking as absent.
std::vector<std::filesystem::path> agent_config_locations(std::string_view agent_id, const std::filesystem::path& home);

// The raw value of the environment variable `name`, read only when `home` is
// the user's own home directory (compared component by component: repeated
// and trailing separators do not matter, letter case does). Nothing when the
// user's home is unknown, differs, or the variable is unset.
std::optional<std::string> env_override_for_home(std::string_view name, const std::filesystem::path& home);

// `dir`/opencode.jsonc when that exists, else `dir`/opencode.json.
std::filesystem::path opencode_config_file(const std::filesystem::path& dir);

// True for the agents written through the adapters: omp, grok, kimi, hermes,
// gemini, openclaw, opencode, vorrik (compared byte for byte).
bool is_adapter_agent(std::string_view agent_id);

// The user's home directory, or an empty path when it cannot be found (paths
// under it are then relative and name nothing of the user's).
std::filesystem::path home_or_empty();

// True when `a` and `b` name the same path component by component (empty
// components from repeated or trailing separators ignored; case-sensitive).
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace velmora::agents
