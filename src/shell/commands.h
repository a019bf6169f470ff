#pragma once
// The command layer: the 34 named commands the web interface calls, their
// argument lists, how a call's arguments are read and how a command runs.
//
// Each command is declared once, in the table of commands.cpp: its name, its
// handler (defined in its group's file, command_handlers.h) and what it
// answers; its arguments struct is the one its handler takes, and a name
// declared twice does not compile. The host functions ("shell.*") are declared
// the same way in commands_host.cpp, their handlers bound to the host's env
// when they are registered (command_declaration.h). A handler gets the call's context and its
// arguments struct (command_args.h), already read and checked in table order,
// and answers the JSON text of its value or an error text.
// invoke_command_text wraps it: nothing it throws escapes.
//
// No Asio here beyond the declaration of the awaitable type: command files
// that write coroutines include <boost/asio/awaitable.hpp> themselves.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "shell/command_args.h"
#include "shell/json_text.h"

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace velmora::shell {

struct AppState;

// What every command answers: its success value as compact JSON text (keys in
// built order), or its error.
using CommandAnswer = Result<JsonText>;
using CommandTask = boost::asio::awaitable<CommandAnswer, boost::asio::any_io_executor>;
// An answer read back into a value, for callers that look into it.
using CommandResult = Result<nlohmann::ordered_json>;
using CommandResultTask = boost::asio::awaitable<CommandResult, boost::asio::any_io_executor>;

// Its address stands for the arguments struct, the same in every file.
template <class Struct>
inline constexpr char kArgsType = 0;

// One call's arguments, read into its command's struct.
class Args {
 public:
  template <class Struct>
  static Args of(Struct value) {
    Args out;
    out.type_ = &kArgsType<Struct>;
    out.value_ = std::make_shared<const Struct>(std::move(value));
    return out;
  }
  // Null unless the arguments were read as a Struct.
  template <class Struct>
  const Struct* get() const {
    return type_ == &kArgsType<Struct> ? static_cast<const Struct*>(value_.get()) : nullptr;
  }

 private:
  const void* type_ = nullptr;
  std::shared_ptr<const void> value_;
};

struct CommandEntry {
  std::string_view name;
  std::vector<ArgRule> args;
  bool snapshot_result = false;     // answers a Snapshot
  bool immediate = false;           // runs at once on the caller's thread (cancel_debug_curl)
  const void* args_type = nullptr;  // kArgsType of the struct that `read` fills
  Result<Args> (*read)(std::string_view command, const nlohmann::json& args, const ProgressChannel& progress) = nullptr;
};

// The entry of a command whose arguments are a Struct.
template <class Struct>
CommandEntry command_entry(std::string_view name, bool snapshot_result = false) {
  auto read = [](std::string_view command, const nlohmann::json& args,
                 const ProgressChannel& progress) -> Result<Args> {
    Result<Struct> typed = read_command_args<Struct>(command, args, progress);
    if (!typed.ok()) return std::move(typed).error();
    return Args::of(std::move(*typed));
  };
  return CommandEntry{name, arg_rules<Struct>(), snapshot_result, false, &kArgsType<Struct>, read};
}

// The 34 commands in table order.
const std::vector<CommandEntry>& command_entries();
// The page's host functions, named "shell.*" (commands_host.cpp): called like
// commands, outside the 34.
const std::vector<CommandEntry>& host_command_entries();
// The command or host function named exactly `name` (no case folding, no
// trimming), or null.
const CommandEntry* find_command_entry(std::string_view name);

// "Unknown command: {name}".
Error unknown_command(std::string_view name);

// Reads the arguments of `entry` from `args` in table order; the first absent
// or mistyped one is the error. `progress` is what a progress channel
// argument becomes.
Result<Args> read_args(const CommandEntry& entry, const nlohmann::json& args, const ProgressChannel& progress);

// What a running command reaches.
struct CommandContext {
  std::shared_ptr<AppState> app;
  ProgressChannel progress;  // the call's channel (sends nothing when the call has none)
};

using CommandHandler = std::function<CommandTask(CommandContext& context, const Args& args)>;

class CommandTable {
 public:
  // `handler` (CommandTask(CommandContext&, const Struct&)) answers `name`,
  // in place of a handler added before.
  // requires: `name` is one of command_entries() or host_command_entries(),
  // and its arguments are a Struct.
  template <class Struct, class Handler>
  void add(std::string_view name, Handler handler) {
    add_entry(name, &kArgsType<Struct>, [handler = std::move(handler)](CommandContext& context, const Args& args) {
      return handler(context, *args.get<Struct>());
    });
  }
  // The handler of `name`, or null when none was registered.
  const CommandHandler* find(std::string_view name) const;

 private:
  // Ends the process when `name` has no entry reading `args_type`: a handler
  // registered against the wrong struct is a build mistake.
  void add_entry(std::string_view name, const void* args_type, CommandHandler handler);
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

// The handlers of the 34 commands.
CommandTable build_command_table();

// One call: "Unknown command: {name}" for a name outside the table or without
// a handler; the argument error; else the handler's answer. An exception
// thrown by the handler becomes its message as the error. This is what the
// bridge sends.
CommandTask invoke_command_text(const CommandTable& table, std::string name, nlohmann::json args,
                                CommandContext context);
// The same call with its answer read back as a value.
CommandResultTask invoke_command(const CommandTable& table, std::string name, nlohmann::json args,
                                 CommandContext context);

// The host functions: register_host_commands (shell/host_commands.h), added by
// the start-up, which has the host.

}  // namespace velmora::shell
