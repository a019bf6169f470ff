#include "shell/commands.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "shell/command_declaration.h"
#include "shell/command_handlers.h"

namespace velmora::shell {
namespace {

using detail::command;
using detail::kImmediate;
using detail::kSnapshot;

// The 34 commands in table order.
constexpr std::array kCommands = {
    command<&handlers::get_snapshot>("get_snapshot", kSnapshot),
    command<&handlers::start_model_speed_tests>("start_model_speed_tests"),
    command<&handlers::cancel_model_speed_tests>("cancel_model_speed_tests"),
    command<&handlers::save_performance_settings>("save_performance_settings"),
    command<&handlers::get_request_logs>("get_request_logs"),
    command<&handlers::save_provider>("save_provider", kSnapshot),
    command<&handlers::import_providers>("import_providers"),
    command<&handlers::delete_provider>("delete_provider", kSnapshot),
    command<&handlers::save_model>("save_model", kSnapshot),
    command<&handlers::save_route>("save_route", kSnapshot),
    command<&handlers::delete_route>("delete_route", kSnapshot),
    command<&handlers::get_model_performance>("get_model_performance"),
    command<&handlers::delete_model>("delete_model", kSnapshot),
    command<&handlers::save_policy>("save_policy", kSnapshot),
    command<&handlers::test_zun_settings>("test_zun_settings"),
    command<&handlers::save_gateway_settings>("save_gateway_settings", kSnapshot),
    command<&handlers::reset_gateway_health>("reset_gateway_health", kSnapshot),
    command<&handlers::get_gateway_health>("get_gateway_health"),
    command<&handlers::start_proxy>("start_proxy", kSnapshot),
    command<&handlers::stop_proxy>("stop_proxy", kSnapshot),
    command<&handlers::pause_proxy>("pause_proxy", kSnapshot),
    command<&handlers::preview_route>("preview_route"),
    command<&handlers::debug_request>("debug_request"),
    command<&handlers::detect_agents>("detect_agents"),
    command<&handlers::open_agent_config>("open_agent_config"),
    command<&handlers::launch_agent>("launch_agent"),
    command<&handlers::save_custom_agent>("save_custom_agent", kSnapshot),
    command<&handlers::test_custom_agent>("test_custom_agent"),
    command<&handlers::connect_agent>("connect_agent", kSnapshot),
    command<&handlers::restore_agent>("restore_agent", kSnapshot),
    command<&handlers::test_provider>("test_provider"),
    command<&handlers::test_provider_draft>("test_provider_draft"),
    command<&handlers::debug_curl>("debug_curl"),
    command<&handlers::cancel_debug_curl>("cancel_debug_curl", kImmediate),
};

static_assert(kCommands.size() == 34, "the page calls 34 commands");
static_assert(detail::names_unique(kCommands), "a command is declared twice");
static_assert(detail::count_named(kCommands, "shell.") == 0, "shell.* names are the host functions'");

}  // namespace

const std::vector<CommandEntry>& command_entries() {
  static const std::vector<CommandEntry> entries = detail::entries_of(kCommands);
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
  detail::add_all(table, kCommands);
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
