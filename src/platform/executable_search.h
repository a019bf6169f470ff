#pragma once
// Finding an agent's executable the way a shell would, through a search path
// that puts the user's login-shell PATH first: a program started from a desktop
// launcher often lacks what the user's rc files add (nvm, ~/.local/bin, ...).
//
// Linux rules: no extension list (the name is tried as given), ":" separates
// directories, relative and empty directories are skipped, a name holding "/"
// is a path (found only when absolute), and a candidate must be a regular file
// (symbolic links followed) that the user may execute (X_OK).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// The marker the probe prints before the login shell's PATH.
inline constexpr std::string_view kLoginPathMarker = "__VELMORA_PATH__";

// The path of `name` found through login_shell_path(), or nullopt. The text
// is the path with invalid UTF-8 replaced (U+FFFD). Never fails; thread-safe.
// The first call may take up to two probe deadlines (about 10 s).
std::optional<std::string> find_executable(std::string_view name);

// find_executable's search through the ":"-separated `search_path`; touches
// only the file system.
std::optional<std::string> find_executable_in(std::string_view name, std::string_view search_path);

// The search path of this process: computed by compute_login_shell_path() at
// the first call, then kept for the life of the process (concurrent first
// callers wait for the one computation).
const std::string& login_shell_path();

// The login shell's PATH ($SHELL, else /bin/sh, probed with "-ilc", then with
// "-lc") followed by ":" and the process PATH; without a login-shell value the
// process PATH stands in for it (so its directories appear twice).
std::string compute_login_shell_path(std::chrono::milliseconds deadline = std::chrono::seconds(5));

// Runs `shell` with `flag` and a command printing the marker and "$PATH", in a
// session and process group of its own, stdin and stderr on /dev/null, no other
// inherited descriptor, and returns the value on the first output line that
// begins with the marker (nullopt when that line is the marker alone, when no
// line has it, or when the output is not UTF-8). The shell is given `deadline`
// from its start to exit; after that, or once it has exited, its whole process
// group is killed, so a background job started by rc files and still holding
// the pipe can neither stall the probe nor outlive it. Output is read without
// blocking while the shell runs and is capped at 1 MiB (more gives nullopt).
std::optional<std::string> parse_login_shell_path(const std::string& shell, const std::string& flag,
                                                  std::chrono::milliseconds deadline = std::chrono::seconds(5));

}  // namespace velmora::platform
