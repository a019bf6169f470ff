#pragma once
// Opening a program in a new terminal window on a Linux desktop. The program
// and its arguments reach the terminal as separate arguments, never as a shell
// command line, so no argument text is ever interpreted by a shell.
//
// Terminal choice, first found wins (names searched like find_executable_in):
//   $TERMINAL (its whole value is the program; empty counts as unset)  -e
//   x-terminal-emulator -e, gnome-terminal --, konsole -e, xfce4-terminal -x,
//   mate-terminal -x, alacritty -e, kitty, foot, wezterm start --, xterm -e
// A terminal that cannot be started is skipped for the next one.
// The terminal runs detached: its own session, standard descriptors on
// /dev/null, no other inherited descriptor, and PATH set to the search path,
// which the program inherits. The terminal is reaped in the background.
// Thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::platform {

inline constexpr std::string_view kTerminalLaunchUnsupported = "Terminal launch is not supported on this platform";

// launch_in_terminal_with with $TERMINAL and login_shell_path().
Status launch_in_terminal(const std::string& program, const std::vector<std::string>& args);

// Errors: kTerminalLaunchUnsupported when no terminal is found or none could
// be started.
Status launch_in_terminal_with(const std::string& program, const std::vector<std::string>& args,
                               const std::optional<std::string>& terminal_variable, const std::string& search_path);

// The argument vectors launch_in_terminal_with would try, in order, each
// starting with the terminal's path.
std::vector<std::vector<std::string>> terminal_commands(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::optional<std::string>& terminal_variable,
                                                        const std::string& search_path);

}  // namespace velmora::platform
