#include "shell/commands.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace velmora::shell {
namespace {

std::vector<CommandEntry> make_specs() {
  std::vector<CommandEntry> s;
  constexpr bool snapshot = true;
  s.push_back(command_entry<NoArgs>("get_snapshot", snapshot));
  s.push_back(command_entry<SpeedTestArgs>("start_model_speed_tests"));
  s.push_back(command_entry<NoArgs>("cancel_model_speed_tests"));
  s.push_back(command_entry<PerformanceSettingsArgs>("save_performance_settings"));
  s.push_back(command_entry<RequestLogsArgs>("get_request_logs"));
  s.push_back(command_entry<SaveProviderArgs>("save_provider", snapshot));
  s.push_back(command_entry<ImportProvidersArgs>("import_providers"));
  s.push_back(command_entry<IdArgs>("delete_provider", snapshot));
  s.push_back(command_entry<SaveModelArgs>("save_model", snapshot));
  s.push_back(command_entry<SaveRouteArgs>("save_route", snapshot));
  s.push_back(command_entry<IdArgs>("delete_route", snapshot));
  s.push_back(command_entry<NoArgs>("get_model_performance"));
  s.push_back(command_entry<IdArgs>("delete_model", snapshot));
  s.push_back(command_entry<SavePolicyArgs>("save_policy", snapshot));
  s.push_back(command_entry<PolicyTestArgs>("test_zun_settings"));
  s.push_back(command_entry<GatewaySettingsArgs>("save_gateway_settings", snapshot));
  s.push_back(command_entry<ResetHealthArgs>("reset_gateway_health", snapshot));
  s.push_back(command_entry<NoArgs>("get_gateway_health"));
  s.push_back(command_entry<NoArgs>("start_proxy", snapshot));
  s.push_back(command_entry<NoArgs>("stop_proxy", snapshot));
  s.push_back(command_entry<NoArgs>("pause_proxy", snapshot));
  s.push_back(command_entry<PreviewRouteArgs>("preview_route"));
  s.push_back(command_entry<DebugRequestArgs>("debug_request"));
  s.push_back(command_entry<NoArgs>("detect_agents"));
  s.push_back(command_entry<OpenAgentConfigArgs>("open_agent_config"));
  s.push_back(command_entry<IdArgs>("launch_agent"));
  s.push_back(command_entry<CustomAgentArgs>("save_custom_agent", snapshot));
  s.push_back(command_entry<CustomAgentArgs>("test_custom_agent"));
  s.push_back(command_entry<ConnectAgentArgs>("connect_agent", snapshot));
  s.push_back(command_entry<IdArgs>("restore_agent", snapshot));
  s.push_back(command_entry<IdArgs>("test_provider"));
  s.push_back(command_entry<ProviderDraftArgs>("test_provider_draft"));
  s.push_back(command_entry<DebugCurlArgs>("debug_curl"));
  s.push_back(command_entry<IdArgs>("cancel_debug_curl"));
  s.back().immediate = true;
  return s;
}

}  // namespace

const std::vector<CommandEntry>& command_entries() {
  static const std::vector<CommandEntry> entries = make_specs();
  return entries;
}

const CommandEntry* find_command_entry(std::string_view name) {
  for (const CommandEntry& entry : command_entries()) {
    if (entry.name == name) return &entry;
  }
  for (const CommandEntry& entry : host_command_entries()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

Error unknown_command(std::string_view name) {
  return make_error("Unknown command: " + std::string(name), ErrorKind::not_found);
}

Result<Args> read_args(const CommandEntry& entry, const nlohmann::json& args, const ProgressChannel& progress) {
  return entry.read(entry.name, args, progress);
}

void CommandTable::add_entry(std::string_view name, const void* args_type, CommandHandler handler) {
  const CommandEntry* entry = find_command_entry(name);
  if (entry == nullptr || entry->args_type != args_type) {
    std::fprintf(stderr, "command %.*s registered with arguments its table entry does not read\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  handlers_.insert_or_assign(std::string(name), std::move(handler));
}

const CommandHandler* CommandTable::find(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

CommandTable build_command_table() {
  CommandTable table;
  register_snapshot_commands(table);
  register_gateway_commands(table);
  register_config_commands(table);
  register_performance_commands(table);
  register_diagnostics_commands(table);
  register_agent_commands(table);
  return table;
}

CommandTask invoke_command_text(const CommandTable& table, std::string name, nlohmann::json args,
                                CommandContext context) {
  const CommandEntry* entry = find_command_entry(name);
  const CommandHandler* handler = entry != nullptr ? table.find(name) : nullptr;
  if (handler == nullptr) co_return unknown_command(name);
  Result<Args> read = read_args(*entry, args, context.progress);
  if (!read.ok()) co_return std::move(read).error();
  try {
    co_return co_await (*handler)(context, *read);
  } catch (const std::exception& e) {
    co_return make_error(e.what());
  } catch (...) {
    co_return make_error("Command failed");
  }
}

CommandResultTask invoke_command(const CommandTable& table, std::string name, nlohmann::json args,
                                 CommandContext context) {
  CommandAnswer answer = co_await invoke_command_text(table, std::move(name), std::move(args), std::move(context));
  if (!answer.ok()) co_return std::move(answer).error();
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(answer->joined(), nullptr, false);
  if (value.is_discarded()) co_return make_error("Command failed");
  co_return value;
}

}  // namespace velmora::shell
