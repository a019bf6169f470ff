#pragma once
// Where Velmora keeps its per-user state: the directory `.velmora` under the
// user's home directory. Thread-safe (reads the environment, touches the file system).

#include <sys/types.h>
#include <filesystem>

#include "common/result.h"

namespace velmora::platform {

// The user's home directory: $HOME when it is set and not empty, else the home
// directory of the passwd entry of the real user. Error "Cannot locate home
// directory" when neither is known. Read anew on every call.
Result<std::filesystem::path> home_directory();

// `~/.velmora` (the data directory, `data_dir`). Does not create it.
Result<std::filesystem::path> data_directory();

// `~/.velmora`, created with mode 0700 (and any missing ancestor) when missing.
// An existing directory is used as it is.
Result<std::filesystem::path> ensure_data_directory();

// Creates `dir` and every missing ancestor; each level created here gets `mode`
// exactly (not masked by the umask). Succeeds when `dir` already is a directory.
Status create_private_directories(const std::filesystem::path& dir, mode_t mode = 0700);

}  // namespace velmora::platform
