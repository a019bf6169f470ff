#pragma once
// Reading an agent configuration file as text: the whole file, valid UTF-8, and
// "missing" kept apart from "unreadable". Thread-safe; no state.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::agents {

// Nothing when `text` is valid UTF-8, else "invalid UTF-8 at byte N".
Status check_utf8_text(std::string_view text);

// The file's text; nothing when it does not exist. Errors: the operating
// system's text, or check_utf8_text's.
Result<std::optional<std::string>> read_config_text(const std::filesystem::path& path);

// The bytes of every file in order (no UTF-8 check); nothing for a missing one.
// The first other read failure is returned.
Result<std::vector<std::optional<std::string>>> read_config_files(const std::vector<std::filesystem::path>& paths);

}  // namespace velmora::agents
