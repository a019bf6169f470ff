#pragma once
// Small POSIX file helpers for files only the user may read: the database, the
// credential key and similar sidecars. All descriptors are opened O_CLOEXEC.
// Thread-safe; no state.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::platform {

// An io error whose message is `what` followed by ": " and strerror(err).
Error errno_error(std::string what, int err);

// Makes sure `path` exists as a regular file. A missing file is created empty with
// mode 0600 (exactly, whatever the umask); an existing one is left as it is.
// Returns true when this call created the file. Used before a library (SQLite)
// creates the file itself with looser permissions.
Result<bool> ensure_private_file(const std::filesystem::path& path);

// Writes `content` to a new file `path` with mode 0600, synced, without ever
// exposing a partial file under that name: the bytes go to a private temporary
// name in the same directory, which is then hard-linked to `path`. Returns
// true when this call created `path`, false (leaving it alone) when it existed.
Result<bool> create_private_file_exclusive(const std::filesystem::path& path, std::string_view content);

// Reads a whole regular file of at most `max_bytes`. When the file's mode gives
// group or others any access, it is first narrowed to 0600.
// Errors: not_found when missing; io otherwise (also when larger than max_bytes).
Result<std::string> read_private_file(const std::filesystem::path& path, size_t max_bytes);

// The whole content of `path` (any size, mode untouched); nothing when it does
// not exist. Any other failure (a directory, no permission) is an io error
// carrying the operating system's text alone.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// Whether `path`'s metadata can be read (it exists; a link is followed).
bool path_exists(const std::filesystem::path& path);

// Deletes the file at `path`; a file that does not exist is fine. Errors carry
// the operating system's text alone.
Status remove_file_if_exists(const std::filesystem::path& path);

// fsync of a directory, so a new name in it survives a crash.
Status sync_directory(const std::filesystem::path& dir);

}  // namespace velmora::platform
