#pragma once
// Replacing a file's contents atomically: a reader sees the old file or the new
// one, never a partial one. The bytes go to a temporary file in the same
// directory (created O_EXCL | O_CLOEXEC, mode 0600 until it is finished),
// which is written in full, synced and renamed over the target. On a failure
// the temporary file is removed and the target is unchanged.
//
// Thread-safe; no state. Callers that may race on one target serialise
// themselves (the last rename wins).

#include <sys/types.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace velmora::platform {

enum class ReplaceStep { create, write, sync, rename };

struct ReplaceOptions {
  // Mode of the file afterwards. nullopt: the file being replaced keeps its
  // mode, and a new file gets 0666 less the umask.
  std::optional<mode_t> mode;
  // Tests only: asked before each step; a non-zero errno fails that step with it.
  std::function<int(ReplaceStep)> fault;
};

// Replaces `target` with `contents` through `temp`, which must name a file in
// the target's directory that does not exist yet. The parent directory must
// exist. Errors carry the operating system's text (strerror) unchanged; a
// missing directory is kind not_found, other failures kind io.
Status replace_file_via_temp(const std::filesystem::path& target, const std::filesystem::path& temp,
                             std::string_view contents, const ReplaceOptions& options = {});

// The error for `err` as this layer reports file-system failures: the
// operating system's text alone.
Error os_error(int err);

}  // namespace velmora::platform
