/*
 * Reads configuration files through platform::read_file_if_exists, keeping a missing file (an
 * absent optional) apart from a failed read (an error). Only read_config_text checks the encoding.
 */
#include "agents/files/config_reads.h"

#include "common/utf8.h"
#include "platform/file_util.h"

namespace velmora::agents {

Status check_utf8_text(std::string_view text) {
  if (std::optional<std::size_t> bad = find_invalid_utf8(text)) {
    return make_error("invalid UTF-8 at byte " + std::to_string(*bad));
  }
  return ok_status();
}

Result<std::optional<std::string>> read_config_text(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(std::optional<std::string> bytes, platform::read_file_if_exists(path));
  if (bytes) RETURN_IF_ERROR(check_utf8_text(*bytes));
  return bytes;
}

Result<std::vector<std::optional<std::string>>> read_config_files(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::optional<std::string>> contents;
  // A missing file still adds an entry, so the result lines up by position with `paths`, as
  // restore_config_files needs.
  for (const std::filesystem::path& path : paths) {
    ASSIGN_OR_RETURN(std::optional<std::string> bytes, platform::read_file_if_exists(path));
    contents.push_back(std::move(bytes));
  }
  return contents;
}

}  // namespace velmora::agents
