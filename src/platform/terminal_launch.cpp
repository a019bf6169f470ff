/*
 * Builds a candidate argument vector for each terminal found on the search path, then starts them
 * in turn until one spawns. terminal_commands does the choosing and starts nothing;
 * launch_in_terminal_with gives the candidates the same descriptors and environment. Success means
 * that the terminal was spawned, not that the program inside it ran.
 */
#include "platform/terminal_launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "platform/executable_search.h"
#include "platform/fd.h"
#include "platform/process_spawn.h"

namespace velmora::platform {
namespace {

// Both members hold views, so entries must be built from text that outlives the table, such as
// string literals.
struct KnownTerminal {
  std::string_view name;
  std::vector<std::string_view> lead;  // what comes before the program
};

const std::array<KnownTerminal, 10>& known_terminals() {
  static const std::array<KnownTerminal, 10> terminals{{
      {"x-terminal-emulator", {"-e"}},
      {"gnome-terminal", {"--"}},
      {"konsole", {"-e"}},
      {"xfce4-terminal", {"-x"}},
      {"mate-terminal", {"-x"}},
      {"alacritty", {"-e"}},
      {"kitty", {}},
      {"foot", {}},
      {"wezterm", {"start", "--"}},
      {"xterm", {"-e"}},
  }};
  return terminals;
}

// For wezterm with the lead "start", "--", a program p and one argument a, the result is wezterm's
// path, start, --, p, a.
std::vector<std::string> command_for(std::string terminal, const std::vector<std::string_view>& lead,
                                     const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::move(terminal)};
  for (std::string_view item : lead) argv.emplace_back(item);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

std::vector<std::vector<std::string>> terminal_commands(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::optional<std::string>& terminal_variable,
                                                        const std::string& search_path) {
  std::vector<std::vector<std::string>> out;
  // The variable's terminal gets "-e" whatever lead the table has for it. If the table names it
  // too, it appears a second time: with TERMINAL=gnome-terminal the first candidate uses "-e" and
  // a later one uses "--".
  if (terminal_variable && !terminal_variable->empty()) {
    if (auto found = find_executable_in(*terminal_variable, search_path)) {
      out.push_back(command_for(std::move(*found), {"-e"}, program, args));
    }
  }
  for (const KnownTerminal& terminal : known_terminals()) {
    if (auto found = find_executable_in(terminal.name, search_path)) {
      out.push_back(command_for(std::move(*found), terminal.lead, program, args));
    }
  }
  return out;
}

Status launch_in_terminal_with(const std::string& program, const std::vector<std::string>& args,
                               const std::optional<std::string>& terminal_variable, const std::string& search_path) {
  // One read-write descriptor serves all three standard streams. It must stay open through the
  // loop, since each request holds only its number.
  const Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return Error(std::string(kTerminalLaunchUnsupported));
  const std::vector<std::string> environment = environment_with_path(search_path);
  for (auto& argv : terminal_commands(program, args, terminal_variable, search_path)) {
    SpawnRequest request;
    request.argv = std::move(argv);
    // Copied, not moved: if this candidate fails to spawn, the next one needs the environment too.
    request.environment = environment;
    request.stdin_fd = null_fd.get();
    request.stdout_fd = null_fd.get();
    request.stderr_fd = null_fd.get();
    Result<pid_t> pid = spawn_in_new_session(request);
    if (!pid) continue;
    // The terminal may run as long as its window; nobody else waits for it.
    reap_in_background(*pid);
    return {};
  }
  return Error(std::string(kTerminalLaunchUnsupported));
}

Status launch_in_terminal(const std::string& program, const std::vector<std::string>& args) {
  std::optional<std::string> terminal;
  if (const char* value = std::getenv("TERMINAL")) terminal = value;
  return launch_in_terminal_with(program, args, terminal, login_shell_path());
}

}  // namespace velmora::platform
