// take_config_ownership: the all-or-nothing write of one agent's files and
// their records.

#include "agents/files/config_files.h"
#include "agents/formats/config_text.h"
#include "agents/ownership/gateway_values.h"
#include "agents/ownership/ownership_record.h"
#include "platform/atomic_replace.h"
#include "platform/file_util.h"

namespace velmora::agents {

namespace fs = std::filesystem;

namespace {

// One file as it was before the call; none: it did not exist.
struct SavedFile {
  fs::path path;
  std::optional<std::string> bytes;
  bool sidecar = false;  // a record: put back with the private mode
};

// Undoes one file. A file with no saved bytes did not exist before the call, so putting it back
// means removing it.
Status put_back(const SavedFile& saved) {
  if (!saved.bytes) {
    return saved.sidecar ? platform::remove_file_if_exists(saved.path) : agents::remove_config_file(saved.path);
  }
  return saved.sidecar ? agents::replace_private_file_atomically(saved.path, *saved.bytes)
                       : agents::replace_file_atomically(saved.path, *saved.bytes);
}

// The hook may be empty. An error it returns stops write_all at that point exactly as a failed
// write would.
Status fault(const OwnershipFaults& faults, std::size_t index, OwnershipWrite write) {
  return faults.before_write ? faults.before_write(index, write) : ok_status();
}

// Stops at the first error and leaves what is already written for the caller to undo. Each record
// goes before its file, so an interruption between the two leaves a record ahead of its file, not
// gateway text without a record.
Status write_all(const std::vector<fs::path>& paths, std::uint16_t port,
                 const std::vector<std::optional<std::string>>& originals, const std::vector<std::string>& texts,
                 const std::vector<std::string>& ids, const OwnershipFaults& faults) {
  // The shortest list sets the count: 2 paths with 1 text write only the first file and its
  // record.
  const std::size_t n = std::min({paths.size(), originals.size(), texts.size()});
  for (std::size_t i = 0; i < n; ++i) {
    RETURN_IF_ERROR(fault(faults, i, OwnershipWrite::record));
    RETURN_IF_ERROR(write_ownership_record(paths[i], port, originals[i], texts[i], ids));
    RETURN_IF_ERROR(fault(faults, i, OwnershipWrite::config));
    RETURN_IF_ERROR(agents::replace_file_atomically(paths[i], texts[i]));
  }
  return ok_status();
}

}  // namespace

Status take_config_ownership(const std::vector<fs::path>& paths, std::uint16_t port,
                             const std::vector<std::optional<std::string>>& originals,
                             const std::vector<std::string>& texts, const OwnershipFaults& faults) {
  std::vector<std::string> ids;
  // Parsing comes before any write, so a text that does not parse returns with all files as they
  // were. The ids of all texts are pooled, and each record gets the whole pool.
  for (std::size_t i = 0; i < std::min(paths.size(), texts.size()); ++i) {
    ASSIGN_OR_RETURN(nlohmann::json value, agents::parse_config_text(paths[i], texts[i]));
    std::vector<std::string> found = collect_catalog_model_ids(value);
    ids.insert(ids.end(), found.begin(), found.end());
  }
  std::vector<SavedFile> saved;
  for (const fs::path& path : paths) {
    for (bool sidecar : {false, true}) {
      fs::path file = sidecar ? ownership_record_path(path) : path;
      ASSIGN_OR_RETURN(std::optional<std::string> bytes, platform::read_file_if_exists(file));
      saved.push_back({std::move(file), std::move(bytes), sidecar});
    }
  }
  Status written = write_all(paths, port, originals, texts, ids, faults);
  if (written.ok()) return written;
  // Covers files write_all never reached too; those just get their own bytes again.
  for (const SavedFile& entry : saved) RETURN_IF_ERROR(put_back(entry));
  return written;
}

}  // namespace velmora::agents
