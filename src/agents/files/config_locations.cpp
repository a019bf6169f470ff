/*
 * Turns an agent id and a home directory into the paths of that agent's files, main file first.
 * agent_config_locations picks the branch, and dir_from supplies a base directory from a variable
 * or its default. Both go through env_override_for_home, so environment variables count only when
 * the given home is the user's own. For kimi and opencode the answer also depends on which files
 * exist at the moment of the call.
 */
#include "agents/files/config_locations.h"

#include <array>
#include <cstdlib>
#include <system_error>

#include "platform/data_dir.h"
#include "platform/file_util.h"

namespace velmora::agents {

namespace fs = std::filesystem;

namespace {

// The directory from a directory variable, or `fallback` when it is unset or empty.
fs::path dir_from(std::string_view variable, const fs::path& home, fs::path fallback) {
  std::optional<std::string> value = env_override_for_home(variable, home);
  if (value && !value->empty()) return fs::path(*value);
  return fallback;
}

// A trailing separator yields an empty last part, so dropping empty parts makes "/home/u/" and
// "/home/u" equal. Links, "." and ".." are not resolved.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const fs::path& part : p) {
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}

}  // namespace

fs::path home_or_empty() {
  return platform::home_directory().value_or(fs::path());
}

bool same_path_components(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

std::optional<std::string> env_override_for_home(std::string_view name, const fs::path& home) {
  Result<fs::path> profile = platform::home_directory();
  // For any other home, such as a test folder, the process's variables would lead back to the
  // user's real files, so they are ignored.
  if (!profile.ok() || !same_path_components(*profile, home)) return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  // Copied, because a later change to the environment may overwrite the storage getenv points
  // into.
  return std::string(value);
}

fs::path opencode_config_file(const fs::path& dir) {
  fs::path jsonc = dir / "opencode.jsonc";
  if (platform::path_exists(jsonc)) return jsonc;
  return dir / "opencode.json";
}

bool is_adapter_agent(std::string_view agent_id) {
  // Kept by hand beside the branches of agent_config_locations: cursor has a location there but no
  // entry here.
  static constexpr std::array<std::string_view, 8> kAdapters = {"omp",    "grok",     "kimi",     "hermes",
                                                                "gemini", "openclaw", "opencode", "vorrik"};
  for (std::string_view id : kAdapters) {
    if (id == agent_id) return true;
  }
  return false;
}

std::vector<fs::path> agent_config_locations(std::string_view agent_id, const fs::path& home) {
  // The order matters: adapter_binding_from_texts takes the base URL from the first file and the
  // model roles from the second.
  if (agent_id == "omp") {
    fs::path dir = dir_from("PI_CODING_AGENT_DIR", home, home / ".omp" / "agent");
    return {dir / "models.yml", dir / "config.yml"};
  }
  if (agent_id == "grok") return {dir_from("GROK_HOME", home, home / ".grok") / "config.toml"};
  if (agent_id == "kimi") {
    fs::path code = home / ".kimi-code" / "config.toml";
    if (platform::path_exists(code)) return {code};
    fs::path cli = home / ".kimi" / "config.toml";
    if (platform::path_exists(cli)) return {cli};
    // With neither file present, the .kimi-code path is the answer, so a new configuration would
    // go there.
    return {code};
  }
  if (agent_id == "hermes") return {dir_from("HERMES_HOME", home, home / ".hermes") / "config.yaml"};
  if (agent_id == "gemini") return {home / ".gemini" / "settings.json", home / ".gemini" / ".env"};
  if (agent_id == "cursor") return {dir_from("CURSOR_CONFIG_DIR", home, home / ".cursor") / "cli-config.json"};
  if (agent_id == "openclaw") {
    if (std::optional<std::string> file = env_override_for_home("OPENCLAW_CONFIG_PATH", home)) return {fs::path(*file)};
    return {dir_from("OPENCLAW_STATE_DIR", home, home / ".openclaw") / "openclaw.json"};
  }
  if (agent_id == "opencode") {
    if (std::optional<std::string> file = env_override_for_home("OPENCODE_CONFIG", home)) return {fs::path(*file)};
    return {opencode_config_file(dir_from("XDG_CONFIG_HOME", home, home / ".config") / "opencode")};
  }
  if (agent_id == "vorrik") return {dir_from("VORRIK_HOME", home, home / ".vorrik") / "vorrik.db"};
  return {};
}

}  // namespace velmora::agents
