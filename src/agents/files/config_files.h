#pragma once
// Writing agent configuration files and their sidecars atomically, and putting
// a set of files back. No lock is taken here: callers hold the
// agent-configuration lock (platform/instance_lock.h) around every change.
//
// A path that is a symbolic link (or a chain of them) is written and deleted
// through the link, also when the link dangles: the file it names is created,
// replaced or removed, and the link stays as the user made it.
//
// Each write creates the parent directory (and missing ancestors), writes a
// fresh temporary file beside the target (create-new, O_CLOEXEC), syncs it and
// renames it over the target; on a failure the temporary file is removed and
// the target is unchanged. A replaced file keeps its mode; a new configuration
// file gets the umask's default. Temporary names carry a random UUID, so
// concurrent writers never share one; the last rename wins.
// Errors: "Invalid configuration path" for a path without a parent (empty, or
// a root); otherwise the operating system's error text unchanged.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::agents {

inline constexpr std::string_view kInvalidConfigPath = "Invalid configuration path";

// Temporary file: the target's name with its extension replaced by
// "velmora-<uuid>.tmp" (settings.json -> settings.velmora-<uuid>.tmp), or that
// appended after a dot when there is no extension (.env -> .env.velmora-<uuid>.tmp).
Status write_config_atomically(const std::filesystem::path& path, std::string_view contents);

// Temporary file: the whole target path followed by ".<uuid>.tmp"
// (settings.json -> settings.json.<uuid>.tmp). A bare file name is in the
// current directory.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view contents);

// As replace_file_atomically, but the file always ends with mode 0600. For
// the sidecar files (ownership records, backups, orphan copies), which hold
// whole original configurations with the user's keys.
Status replace_private_file_atomically(const std::filesystem::path& path, std::string_view contents);

// The temporary file names the two writers above use beside `target`, for a
// given UUID text.
std::string config_temp_file_name(const std::filesystem::path& target, std::string_view uuid);
std::string replace_temp_file_name(const std::filesystem::path& target, std::string_view uuid);

// Deletes the configuration file at `path` (through its links); a missing one
// is fine.
Status remove_config_file(const std::filesystem::path& path);

// Pairs `paths` with `texts` by position (as many pairs as the shorter list):
// a text is written back with write_config_atomically; an absent text means
// the file did not exist, so it is deleted when present. Stops at the first
// failure and returns it; earlier pairs stay done.
Status restore_config_files(const std::vector<std::filesystem::path>& paths,
                            const std::vector<std::optional<std::string>>& texts);

}  // namespace velmora::agents
