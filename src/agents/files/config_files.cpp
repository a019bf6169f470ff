#include "agents/files/config_files.h"

#include <unistd.h>
#include <system_error>

#include "common/uuid.h"
#include "platform/atomic_replace.h"
#include "platform/file_util.h"

namespace velmora::agents {

namespace fs = std::filesystem;

namespace {

// The directory the temporary file goes into, created when missing.
Result<fs::path> prepare_parent(const fs::path& path) {
  if (path.empty() || !path.has_filename()) return make_error(std::string(kInvalidConfigPath));
  fs::path parent = path.parent_path();
  if (parent.empty()) return fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Error(ec.message(), ErrorKind::io);
  return parent;
}

// Where the file lives: the end of a chain of symbolic links (say into a
// dotfiles checkout), whether that file exists yet or not, so that a write
// goes through the links, as an editor's does, and leaves them as they are.
// A loop or an unreadable link gives the path itself.
fs::path write_target(const fs::path& path) {
  constexpr int kMaxLinks = 40;  // as the kernel's own limit
  fs::path current = path;
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(current, ec)) return current;
    fs::path next = fs::read_symlink(current, ec);
    if (ec) return path;
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return path;
}

using TempName = std::string (*)(const fs::path& target, std::string_view uuid);

Status replace_with_temp(const fs::path& path, TempName temp_name, std::string_view contents,
                         const platform::ReplaceOptions& options) {
  const fs::path target = write_target(path);
  ASSIGN_OR_RETURN(fs::path parent, prepare_parent(target));
  return platform::replace_file_via_temp(target, parent / temp_name(target, new_uuid_v4()), contents, options);
}

}  // namespace

std::string config_temp_file_name(const fs::path& target, std::string_view uuid) {
  // extension() is "" for ".env" (so the suffix is appended) and "." for "name.".
  const std::string name = target.filename().string();
  std::string temp = name.substr(0, name.size() - target.filename().extension().string().size());
  temp += ".velmora-";
  temp += uuid;
  temp += ".tmp";
  return temp;
}

std::string replace_temp_file_name(const fs::path& target, std::string_view uuid) {
  return target.filename().string() + "." + std::string(uuid) + ".tmp";
}

Status write_config_atomically(const fs::path& path, std::string_view contents) {
  return replace_with_temp(path, &config_temp_file_name, contents, {});
}

Status replace_file_atomically(const fs::path& path, std::string_view contents) {
  return replace_with_temp(path, &replace_temp_file_name, contents, {});
}

Status replace_private_file_atomically(const fs::path& path, std::string_view contents) {
  platform::ReplaceOptions options;
  options.mode = 0600;
  return replace_with_temp(path, &replace_temp_file_name, contents, options);
}

Status remove_config_file(const fs::path& path) {
  return platform::remove_file_if_exists(write_target(path));
}

Status restore_config_files(const std::vector<fs::path>& paths, const std::vector<std::optional<std::string>>& texts) {
  const std::size_t n = std::min(paths.size(), texts.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (texts[i]) {
      RETURN_IF_ERROR(write_config_atomically(paths[i], *texts[i]));
    } else {
      RETURN_IF_ERROR(remove_config_file(paths[i]));
    }
  }
  return ok_status();
}

}  // namespace velmora::agents
