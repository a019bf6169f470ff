#pragma once
// Restarting the program in place: the path it was started from is resolved at
// start (argv[0], looked up on PATH when it holds no "/"), because after an
// update /proc/self/exe still names the replaced file. The restart marks every
// descriptor close-on-exec, so the instance lock and the listening ports are
// free for the new image, and execs that path with the same arguments.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::platform {

// The absolute path `argv0` names: as it stands when it holds a "/" (made
// absolute against `cwd`), else the first executable file of that name in the
// ":"-separated `search_path` (an empty entry is `cwd`). Nothing when no file
// is found.
std::optional<std::filesystem::path> resolve_started_executable(std::string_view argv0, std::string_view search_path,
                                                                const std::filesystem::path& cwd);

// The same for this process: its argv[0], PATH and working directory.
std::optional<std::filesystem::path> resolve_started_executable(std::string_view argv0);

// Marks every descriptor from 3 up close-on-exec.
void mark_descriptors_cloexec();

// Execs `executable` with `args` (args[0] included) after mark_descriptors_cloexec.
// Returns only on failure, with the error "Could not restart {path}: {reason}".
Status exec_restart(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace velmora::platform
