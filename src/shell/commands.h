#pragma once
// The command layer: the 34 named commands the web interface calls, their
// argument lists, how a call's arguments are read and how a command runs.
//
// Each command group registers its handlers from its own file through one
// function (register_gateway_commands, ...) listed in commands.cpp. A handler
// gets the call's context and its arguments, already read and checked in table
// order, and answers one JSON value or an error text. invoke_command wraps it:
// nothing it throws escapes.
//
// No Asio here beyond the declaration of the awaitable type: command files
// that write coroutines include <boost/asio/awaitable.hpp> themselves.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "shell/json_text.h"

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace velmora::shell {

struct AppState;

// A command's success value, written compactly with its keys in built order.
using CommandResult = Result<nlohmann::ordered_json>;
using CommandTask = boost::asio::awaitable<CommandResult, boost::asio::any_io_executor>;
// A success value already written as compact JSON text (answers too large to
// build as a value first).
using TextCommandTask = boost::asio::awaitable<Result<JsonText>, boost::asio::any_io_executor>;

// Sends one progress message (the compact JSON text of an object) to the page
// that made the call. Sending to a page that has gone is silently dropped.
using ProgressChannel = std::function<void(std::string_view json_text)>;

// How an argument is read from its key of the call's argument object. Optional
// kinds take null as absent; every other wrong JSON type is an error.
enum class ArgKind {
  text,                  // a string
  optional_text,         // a string
  optional_boolean,      // true or false
  boolean,               // true or false
  non_negative_integer,  // an integer number >= 0 (1.0 is not one)
  json_value,            // any value, null included; absent is an error
  text_list,             // an array of strings
  optional_list,         // an array of the element kind (text or any JSON)
  optional_json,         // any value
  record,                // an object (or the record's array form) read as a record
  header_map,            // an object of header names and string values
  progress_channel,      // {"__channel": true}: the call's progress channel
};

struct ArgRule {
  std::string_view key;
  ArgKind kind;
  // record: reads the value as the named record (the result is kept in Args).
  std::function<Result<std::any>(const nlohmann::json&)> read_record;
  // optional_list: true when the elements are strings, false for any JSON.
  bool text_elements = false;
};

struct CommandEntry {
  std::string_view name;
  std::vector<ArgRule> args;
  bool snapshot_result = false;  // answers a Snapshot
  bool immediate = false;        // runs at once on the caller's thread (cancel_debug_curl)
};

// The 34 commands in table order.
const std::vector<CommandEntry>& command_entries();
// The page's host functions, named "shell.*" (commands_host.cpp): called like
// commands, outside the 34.
const std::vector<CommandEntry>& host_command_entries();
// The command or host function named exactly `name` (no case folding, no
// trimming), or null.
const CommandEntry* find_command_entry(std::string_view name);

// The arguments of one call, as read by read_args. Types per kind: text and
// optional_text std::string; booleans bool; non_negative_integer std::uint64_t;
// json_value and optional_json nlohmann::json; text_list and text optional_list
// std::vector<std::string>; JSON optional_list std::vector<nlohmann::json>;
// record the record type; header_map std::vector<http::Header>;
// progress_channel ProgressChannel.
class Args {
 public:
  // requires: `key` was read (a required kind, or an optional one present).
  template <class T>
  const T& get(std::string_view key) const {
    return *std::any_cast<T>(&values_.at(std::string(key)));
  }
  // Null when the optional argument was absent (or null).
  template <class T>
  const T* find(std::string_view key) const {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  bool has(std::string_view key) const { return values_.count(std::string(key)) != 0; }
  void set(std::string_view key, std::any value) { values_[std::string(key)] = std::move(value); }

 private:
  std::map<std::string, std::any> values_;
};

// "Invalid argument `{key}` for command {cmd}: {reason}".
Error invalid_argument(std::string_view command, std::string_view key, std::string_view reason);
// "Unknown command: {name}".
Error unknown_command(std::string_view name);

// Reads the arguments of `entry` from `args` (an object; extra keys ignored) in
// table order; the first absent or mistyped one is the error. `progress` is
// what a progress_channel argument becomes.
Result<Args> read_args(const CommandEntry& entry, const nlohmann::json& args, ProgressChannel progress);

// What a running command reaches.
struct CommandContext {
  std::shared_ptr<AppState> app;
  ProgressChannel progress;  // the call's channel (sends nothing when the call has none)
};

using CommandHandler = std::function<CommandTask(CommandContext& context, const Args& args)>;
using TextCommandHandler = std::function<TextCommandTask(CommandContext& context, const Args& args)>;

class CommandTable {
 public:
  // requires: `name` is one of command_entries() or host_command_entries() and not yet added.
  void add(std::string_view name, CommandHandler handler);
  // A command that answers JSON text; the same requirement.
  void add_text(std::string_view name, TextCommandHandler handler);
  // The handler of `name`, or null when none was registered.
  const CommandHandler* find(std::string_view name) const;
  const TextCommandHandler* find_text(std::string_view name) const;

 private:
  std::map<std::string, CommandHandler, std::less<>> handlers_;
  std::map<std::string, TextCommandHandler, std::less<>> text_handlers_;
};

// Every command group's handlers.
CommandTable build_command_table();

// One call: "Unknown command: {name}" for a name outside the table or without
// a handler; the argument error; else the handler's answer. An exception
// thrown by the handler becomes its message as the error.
CommandTask invoke_command(const CommandTable& table, std::string name, nlohmann::json args, CommandContext context);
// The same call with its answer as compact JSON text (what the bridge sends):
// a text command's own, or the value written with invalid UTF-8 replaced.
// invoke_command reads a text command's answer back into a value.
TextCommandTask invoke_command_text(const CommandTable& table, std::string name, nlohmann::json args,
                                    CommandContext context);

// --- registration, one function per command file ---
void register_snapshot_commands(CommandTable& table);     // commands_snapshot.cpp
void register_gateway_commands(CommandTable& table);      // commands_gateway.cpp
void register_config_commands(CommandTable& table);       // commands_config.cpp
void register_performance_commands(CommandTable& table);  // commands_performance.cpp
void register_diagnostics_commands(CommandTable& table);  // commands_diagnostics.cpp
void register_agent_commands(CommandTable& table);        // commands_agents.cpp
// The host functions: register_host_commands (shell/host_commands.h), added by
// the start-up, which has the host.

}  // namespace velmora::shell
