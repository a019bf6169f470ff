#include "shell/commands.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "shell/command_handlers.h"

namespace velmora::shell {
namespace {

// The arguments struct a handler takes.
template <class Handler>
struct HandlerArgs;
template <class Struct>
struct HandlerArgs<CommandTask (*)(CommandContext&, const Struct&)> {
  using type = Struct;
};

struct Answers {
  bool snapshot = false;   // answers a Snapshot
  bool immediate = false;  // runs at once on the caller's thread
};

// One command: its name, its handler and what it answers. The arguments it
// reads are those of the struct the handler takes, so the two cannot differ.
struct CommandDeclaration {
  std::string_view name;
  Answers answers;
  CommandEntry (*entry)(std::string_view name, Answers answers);
  void (*add)(CommandTable& table, std::string_view name);
};

template <auto Handler>
constexpr CommandDeclaration command(std::string_view name, Answers answers = {}) {
  using Struct = typename HandlerArgs<decltype(Handler)>::type;
  auto entry = [](std::string_view name, Answers answers) {
    CommandEntry out = command_entry<Struct>(name, answers.snapshot);
    out.immediate = answers.immediate;
    return out;
  };
  auto add = [](CommandTable& table, std::string_view name) { table.add<Struct>(name, Handler); };
  return CommandDeclaration{name, answers, entry, add};
}

constexpr Answers kSnapshot{.snapshot = true};
constexpr Answers kImmediate{.immediate = true};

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

constexpr bool names_unique() {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    for (std::size_t j = i + 1; j < kCommands.size(); ++j) {
      if (kCommands[i].name == kCommands[j].name) return false;
    }
  }
  return true;
}
static_assert(kCommands.size() == 34, "the page calls 34 commands");
static_assert(names_unique(), "a command is declared twice");

std::vector<CommandEntry> make_entries() {
  std::vector<CommandEntry> out;
  out.reserve(kCommands.size());
  for (const CommandDeclaration& command : kCommands) out.push_back(command.entry(command.name, command.answers));
  return out;
}

}  // namespace

const std::vector<CommandEntry>& command_entries() {
  static const std::vector<CommandEntry> entries = make_entries();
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
  for (const CommandDeclaration& command : kCommands) command.add(table, command.name);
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
