#pragma once
// Internal to this folder. How a command is declared once: one constexpr row
// with its name, its handler and what it answers, from which both its entry
// (the arguments a call is read into) and its registration in a CommandTable
// come. The arguments are those of the struct the handler takes, so the two
// cannot differ.
//
// A handler is CommandTask(CommandContext&, const Struct&), or takes first a
// value it is bound to when its table is registered (the host functions take
// their HostCommandEnv): CommandTask(Bound, CommandContext&, const Struct&).
// It takes that value by value, so its coroutine frame keeps it alive.

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shell/commands.h"

namespace velmora::shell::detail {

struct Answers {
  bool snapshot = false;   // answers a Snapshot
  bool immediate = false;  // runs at once on the caller's thread
};

inline constexpr Answers kSnapshot{.snapshot = true};
inline constexpr Answers kImmediate{.immediate = true};

// One command whose handler is bound to `Bound...` at registration.
template <class... Bound>
struct CommandDeclaration {
  std::string_view name;
  Answers answers;
  CommandEntry (*entry)(std::string_view name, Answers answers);
  void (*add)(CommandTable& table, std::string_view name, const Bound&... bound);
};

// The arguments struct a handler takes and the declaration it goes in.
template <class Handler>
struct HandlerShape;
template <class Struct>
struct HandlerShape<CommandTask (*)(CommandContext&, const Struct&)> {
  using Args = Struct;
  using Declaration = CommandDeclaration<>;
};
template <class Bound, class Struct>
struct HandlerShape<CommandTask (*)(Bound, CommandContext&, const Struct&)> {
  using Args = Struct;
  using Declaration = CommandDeclaration<std::remove_cvref_t<Bound>>;
};

template <auto Handler, class Struct, class... Bound>
constexpr CommandDeclaration<Bound...> declare(std::string_view name, Answers answers,
                                               const CommandDeclaration<Bound...>* /*shape*/) {
  auto entry = [](std::string_view name, Answers answers) {
    CommandEntry out = command_entry<Struct>(name, answers.snapshot);
    out.immediate = answers.immediate;
    return out;
  };
  auto add = [](CommandTable& table, std::string_view name, const Bound&... bound) {
    table.add<Struct>(
        name, [bound...](CommandContext& context, const Struct& args) { return Handler(bound..., context, args); });
  };
  return CommandDeclaration<Bound...>{name, answers, entry, add};
}

// The row of the command `name` that `Handler` answers.
template <auto Handler>
constexpr auto command(std::string_view name, Answers answers = {}) {
  using Shape = HandlerShape<decltype(Handler)>;
  return declare<Handler, typename Shape::Args>(name, answers,
                                                static_cast<const typename Shape::Declaration*>(nullptr));
}

template <std::size_t N, class... Bound>
constexpr bool names_unique(const std::array<CommandDeclaration<Bound...>, N>& commands) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (commands[i].name == commands[j].name) return false;
    }
  }
  return true;
}

// How many of the names start with `prefix`: the page's commands and the host
// functions ("shell.*") are looked up as one set of names.
template <std::size_t N, class... Bound>
constexpr std::size_t count_named(const std::array<CommandDeclaration<Bound...>, N>& commands,
                                  std::string_view prefix) {
  std::size_t count = 0;
  for (const CommandDeclaration<Bound...>& command : commands) count += command.name.starts_with(prefix) ? 1 : 0;
  return count;
}

template <std::size_t N, class... Bound>
std::vector<CommandEntry> entries_of(const std::array<CommandDeclaration<Bound...>, N>& commands) {
  std::vector<CommandEntry> out;
  out.reserve(N);
  for (const CommandDeclaration<Bound...>& command : commands)
    out.push_back(command.entry(command.name, command.answers));
  return out;
}

template <std::size_t N, class... Bound>
void add_all(CommandTable& table, const std::array<CommandDeclaration<Bound...>, N>& commands,
             const std::type_identity_t<Bound>&... bound) {
  for (const CommandDeclaration<Bound...>& command : commands) command.add(table, command.name, bound...);
}

}  // namespace velmora::shell::detail
