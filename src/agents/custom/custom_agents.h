#pragma once
// Custom agents: the checks a user-defined agent passes before it is saved,
// the injection (template, path, API) derived from its executable and
// configuration path, the resolution of that path, writing the gateway into
// the file under an ownership record (inject) and putting it back (restore),
// and the per-port injection list `~/.velmora/custom-injections-<port>.json`
// (a compact JSON array of the injected paths, first injection first, each
// once; entries are only ever added) that the gateway stop walks.
//
// Templates (accepted extensions; APIs; default path; adapter format):
//   kimi      toml         chat_completions, messages  ~/.kimi/config.toml               kimi
//   grok      toml         chat_completions, messages  ~/.grok/config.toml               grok
//   hermes    yaml, yml    chat_completions            ~/.hermes/config.yaml             hermes
//   openclaw  json, jsonc  chat_completions, messages  ~/.openclaw/openclaw.json         openclaw
//   opencode  json, jsonc  chat_completions, messages  ~/.config/opencode/opencode.json  opencode
//   kilo      json, jsonc  chat_completions, messages  ~/.config/kilo/kilo.jsonc         opencode
//
// inject and restore run while the caller holds the agent-configuration lock;
// the other operations only read. No state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.h"
#include "common/result.h"
#include "config/records/agent_records.h"

namespace velmora::agents {

inline constexpr std::string_view kNameAndExecutableRequired = "Agent name and executable are required";
inline constexpr std::string_view kInvalidCustomAgentId = "Invalid custom agent ID";
inline constexpr std::string_view kAbsolutePathRequired = "Use an absolute configuration path or ~/ path";
inline constexpr std::string_view kExtensionMismatch = "Configuration extension must match the selected template";
inline constexpr std::string_view kUnsupportedApi = "Unsupported API for the selected template";
inline constexpr std::string_view kOwnedByAnotherInstance = "Configuration is owned by another gateway instance";
inline constexpr std::string_view kInjectContext = "Inject custom agent configuration";

// Name and command not blank (kNameAndExecutableRequired, checked first), the
// id begins with "custom-" (kInvalidCustomAgentId, case-sensitive, not
// trimmed), and an injection, when present, resolves for the current user's
// home (an empty path when unknown).
Status validate_custom_agent(const config::CustomAgent& agent);

// The injection for an agent run as `command` whose configuration path text is
// `config_path` (may be empty): the template from the executable's file name
// (lower-cased, trailing ".exe" removed first) or else from the configuration
// file name (kilo.json[c], opencode.json[c], openclaw.json); the path as given,
// or the template's default (kilo and opencode take the .json / .jsonc
// sibling when only that exists under `home`); API "chat_completions". None
// when no template is recognised. Errors: resolve_custom_agent_config_path's.
Result<std::optional<config::Injection>> save_custom_agent_record(std::string_view command,
                                                                  std::string_view config_path,
                                                                  const std::filesystem::path& home);

// The injection's file: the trimmed path, "~/" joined to `home`; refused when
// not absolute or holding a ".." component (kAbsolutePathRequired), when its
// extension does not fit the template or the template is unknown
// (kExtensionMismatch), or when the API does not (kUnsupportedApi). An
// existing file gives its canonical path (links resolved; a failure to
// resolve is returned), a missing one the path as written.
Result<std::filesystem::path> resolve_custom_agent_config_path(const config::Injection& injection,
                                                               const std::filesystem::path& home);

// True when `a` and `b` name the same file once each is made canonical as far
// as it exists (links and "." / ".." resolved on both sides), so a link or a
// ".." path to another agent's file collides with it. For the save checks and
// the injection list.
bool config_paths_collide(const std::filesystem::path& a, const std::filesystem::path& b);

// Writes the gateway on `port` with `model_name` into the injection's file for
// `agent_id` (the template's adapter format, kilo written as opencode), adds
// the path to the port's injection list, then takes ownership of the file.
// Errors: the resolution's, recorded_owner_port's, kOwnedByAnotherInstance
// (nothing written, not even the list), read and writer errors, the list's,
// and kInjectContext over take_config_ownership's failure (the list keeps the
// path then).
Status inject_custom_agent(const config::Injection& injection, const std::filesystem::path& home, std::uint16_t port,
                           std::string_view model_name, std::string_view agent_id);

// Puts the injection's file back from its ownership record when the record
// names `port`; does nothing otherwise. The injection list is not changed.
// Errors: the resolution's and release_ownership's.
Status restore_custom_agent(const config::Injection& injection, const std::filesystem::path& home, std::uint16_t port);

// The injection list of `port` under `home`: empty when the file is missing;
// read and parse failures are returned.
Result<std::vector<std::string>> load_custom_injection(const std::filesystem::path& home, std::uint16_t port);

// The records' JSON writers: members in the order config_path, injection,
// args, icon, id, name, command (absent values as null), and template, path,
// api.
inline std::string serialize_custom_agent(const config::CustomAgent& agent) {
  return json::to_text(agent);
}
inline std::string serialize_injection(const config::Injection& injection) {
  return json::to_text(injection);
}

}  // namespace velmora::agents
