/*
 * Assembles the agent list and answers whether an agent is connected to a given gateway port.
 * describe_agents reads the files into rows: Codex and Claude Code first, then the adapter table,
 * then the custom agents. list_agents takes those rows and settles `connected` and `route_id`
 * against the application configuration. The connection tests work from files and ownership
 * records instead of rows, while launching looks the agent up in the same rows to get its
 * executable. Nothing is cached, so each call reads the files again.
 */
#include "agents/catalog/agent_catalog.h"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "agents/catalog/adapter_status.h"
#include "agents/custom/custom_agents.h"
#include "agents/files/config_locations.h"
#include "agents/files/config_reads.h"
#include "agents/formats/toml_value.h"
#include "agents/ownership/gateway_values.h"
#include "agents/ownership/ownership_record.h"
#include "agents/vorrik/vorrik_adapter.h"
#include "platform/data_dir.h"
#include "platform/executable_search.h"
#include "platform/file_util.h"
#include "platform/terminal_launch.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct AdapterRow {
  std::string_view id;
  std::string_view name;
  std::string_view command;
};

// The order here is the order of the rows after Codex and Claude Code. The command can differ from
// the id, as with cursor and cursor-agent. The array size is written out, so a new row needs it
// raised too; a size larger than the list would add rows with empty names. Vorrik has no row,
// though the connection tests accept its id.
constexpr std::array<AdapterRow, 8> kAdapterRows{{
    {"gemini", "Gemini", "gemini"},
    {"grok", "Grok Build", "grok"},
    {"openclaw", "OpenClaw", "openclaw"},
    {"hermes", "Hermes", "hermes"},
    {"opencode", "OpenCode", "opencode"},
    {"cursor", "Cursor", "cursor-agent"},
    {"kimi", "Kimi", "kimi"},
    {"omp", "OMP", "omp"},
}};

fs::path codex_config(const fs::path& home) {
  return home / ".codex" / "config.toml";
}
fs::path claude_settings(const fs::path& home) {
  return home / ".claude" / "settings.json";
}

// Failures read as empty text, which gives no model.
std::string read_or_empty(const fs::path& path) {
  Result<std::optional<std::string>> text = agents::read_config_text(path);
  return text && *text ? **text : std::string();
}

// Only a top-level string `model` counts; a parse failure, a missing key or another type gives
// none.
std::optional<std::string> codex_model(const std::string& text) {
  Result<json> doc = agents::parse_toml_document(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find("model");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> claude_model(const std::string& text) {
  // With exceptions turned off, bad JSON, including the empty text of an unreadable file, comes
  // back as a discarded value instead of throwing. The lookup below likewise asks contains()
  // before at(), which would throw on a missing key.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  const json::json_pointer pointer("/env/ANTHROPIC_MODEL");
  if (!doc.contains(pointer) || !doc.at(pointer).is_string()) return std::nullopt;
  return doc.at(pointer).get<std::string>();
}

// Unlike an adapter agent, a connector counts as installed when its configuration file exists,
// even if no executable is found. `connected` is not set here; list_agents fills it in. The
// executable search must stay ahead of the move out of `command`.
agents::AgentStatus connector_row(std::string id, std::string name, std::string command, std::string detail,
                                  const fs::path& file, std::optional<std::string> model) {
  agents::AgentStatus status;
  status.id = std::move(id);
  status.name = std::move(name);
  status.detail = std::move(detail);
  status.executable_path = platform::find_executable(command);
  status.command = std::move(command);
  status.installed = platform::path_exists(file) || status.executable_path.has_value();
  status.route_id = std::move(model);
  status.config_path = display_config_path(file);
  status.can_connect = true;
  return status;
}

std::vector<fs::path> files_to_test(std::string_view agent_id, const fs::path& home) {
  if (agent_id == "codex") return {codex_config(home)};
  if (agent_id == "claude") return {claude_settings(home)};
  return agents::agent_config_locations(agent_id, home);
}

// The first entry whose id equals the model exactly decides; an agent without a catalog gives
// none.
std::optional<std::string> catalog_binding(const config::AppConfig& config, const std::string& agent_id,
                                           const std::string& model) {
  const auto catalog = config.agent_catalogs.find(agent_id);
  if (catalog == config.agent_catalogs.end()) return std::nullopt;
  for (const config::Entry& entry : catalog->second) {
    if (entry.id == model) return entry.binding;
  }
  return std::nullopt;
}

}  // namespace

std::vector<agents::AgentStatus> describe_agents(const std::vector<config::CustomAgent>& custom_agents) {
  const fs::path home = agents::home_or_empty();
  std::vector<agents::AgentStatus> out;
  out.reserve(2 + kAdapterRows.size() + custom_agents.size());
  const fs::path codex = codex_config(home);
  out.push_back(
      connector_row("codex", "Codex", "codex", "OpenAI Responses API", codex, codex_model(read_or_empty(codex))));
  const fs::path claude = claude_settings(home);
  out.push_back(connector_row("claude", "Claude Code", "claude", "Anthropic Messages API", claude,
                              claude_model(read_or_empty(claude))));
  for (const AdapterRow& row : kAdapterRows)
    out.push_back(describe_adapter_agent(row.id, row.name, row.command, /*custom=*/false));
  for (agents::AgentStatus& status : describe_custom_agents(custom_agents)) out.push_back(std::move(status));
  return out;
}

std::vector<agents::AgentStatus> list_agents(const config::AppConfig& config) {
  std::vector<agents::AgentStatus> out = describe_agents(config.custom_agents);
  for (agents::AgentStatus& status : out) {
    if (!status.injection) {
      status.connected = is_agent_connected(status.id, config.port);
    } else {
      // An injected agent is connected only through an ownership record naming this port; where
      // its file points is not tested. A path that does not resolve means not connected.
      Result<fs::path> path = agents::resolve_custom_agent_config_path(*status.injection, agents::home_or_empty());
      status.connected = path && agents::record_names_port(*path, config.port);
    }
    // The file's model comes first. If it reads "m1" and the catalog pairs "m1" with binding "b7",
    // the route becomes "b7"; without such an entry it stays "m1". The stored selection is used
    // only when the files gave no route at all.
    if (status.route_id) {
      if (auto binding = catalog_binding(config, status.id, *status.route_id)) status.route_id = std::move(binding);
    } else if (const auto selection = config.agent_selections.find(status.id);
               selection != config.agent_selections.end()) {
      status.route_id = selection->second;
    }
  }
  return out;
}

// One file is enough: either its record names this port or its contents point there. An unreadable
// record does not end the search, because the file itself is still tested. For Vorrik only the
// first location counts.
bool is_agent_connected(std::string_view agent_id, std::uint16_t port) {
  const fs::path home = agents::home_or_empty();
  if (agent_id == "vorrik") {
    const std::vector<fs::path> files = agents::agent_config_locations(agent_id, home);
    return !files.empty() && agents::vorrik_points_to_gateway(files.front(), port);
  }
  for (const fs::path& file : files_to_test(agent_id, home)) {
    Result<std::optional<std::uint16_t>> owner = agents::recorded_owner_port(file);
    if (owner && *owner == port) return true;
    if (agents::config_points_to_port(file, port)) return true;
  }
  return false;
}

// Only Vorrik can return an error here: its check reports a failed read, so a restore can tell
// "does not point here" from "could not find out". Other agents get the plain yes or no of
// is_agent_connected.
Result<bool> is_agent_connected_for_restore(std::string_view agent_id, std::uint16_t port) {
  if (agent_id != "vorrik") return is_agent_connected(agent_id, port);
  const std::vector<fs::path> files = agents::agent_config_locations(agent_id, agents::home_or_empty());
  if (files.empty()) return false;
  Result<bool> points = agents::check_vorrik_points_to_gateway(files.front(), port);
  if (!points.ok()) return agents::vorrik_restore_failure(std::move(points).error());
  return points;
}

std::vector<fs::path> agent_config_paths(std::string_view agent_id) {
  return files_to_test(agent_id, agents::home_or_empty());
}

// Despite the name, no paths are returned: the result says whether some file passes `test`. Agents
// and files are taken in order, and the first pass or the first error ends the walk, so later
// files are not tested. An empty id list gives false.
Result<bool> collect_agent_config_paths(const std::vector<std::string>& agent_ids, const PathTest& test) {
  for (const std::string& id : agent_ids) {
    for (const fs::path& file : agent_config_paths(id)) {
      Result<bool> passed = test(file);
      if (!passed) return std::move(passed).error();
      if (*passed) return true;
    }
  }
  return false;
}

std::string display_config_path(const fs::path& path) {
  Result<fs::path> home = platform::home_directory();
  if (!home || home->empty()) return path.string();
  auto rest = path.begin();
  for (const fs::path& part : *home) {
    if (part.empty()) continue;  // a trailing separator
    while (rest != path.end() && rest->empty()) ++rest;
    if (rest == path.end() || *rest != part) return path.string();
    ++rest;
  }
  std::string tail;
  for (; rest != path.end(); ++rest) {
    if (rest->empty()) continue;
    if (!tail.empty()) tail += '/';
    tail += rest->string();
  }
  return "~/" + tail;
}

Status launch_agent_in_terminal(const std::vector<config::CustomAgent>& custom_agents, std::string_view agent_id) {
  const std::vector<agents::AgentStatus> catalog = describe_agents(custom_agents);
  // Points into `catalog`, which therefore has to stay alive and unchanged until the launch below.
  const agents::AgentStatus* record = nullptr;
  for (const agents::AgentStatus& status : catalog) {
    if (status.id == agent_id) {
      record = &status;
      break;
    }
  }
  if (record == nullptr) return Error(std::string(kAgentNotFound), ErrorKind::not_found);
  if (!record->executable_path) return Error(std::string(kAgentExecutableNotFound), ErrorKind::not_found);
  // Arguments come from the custom agents alone; an id not found among them launches with none.
  std::vector<std::string> args;
  for (const config::CustomAgent& agent : custom_agents) {
    if (agent.id == agent_id) {
      args = agent.args;
      break;
    }
  }
  return platform::launch_in_terminal(*record->executable_path, args);
}

}  // namespace velmora::agents
