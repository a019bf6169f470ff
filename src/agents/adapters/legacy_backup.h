#pragma once
// The legacy adapter backup of the file-format agents: beside the first
// configuration file, its name with the extension replaced by
// "velmora-backup.json" (openclaw.json -> openclaw.velmora-backup.json), a
// compact `Backup` record (config/ownership_records.h) holding every file's
// earlier bytes (null: it did not exist). Callers hold the
// agent-configuration lock. Format: docs/agent-sidecar-files.md.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::agents {

std::filesystem::path legacy_backup_path(const std::filesystem::path& first_file);

// The JSON pointers an older version owned in file `index` of `agent_id`;
// none for an agent without a table.
std::optional<std::vector<std::string>> legacy_owned_pointers(std::string_view agent_id, std::size_t index);

// legacy_owned_pointers for each of `files` of `agent_id`, in order; for
// openclaw also the "velmora/..." aliases each file lists under
// agents.defaults.models. None for an agent without a table.
std::optional<std::vector<std::vector<std::string>>> adapter_owned_pointers(
    std::string_view agent_id, const std::vector<std::filesystem::path>& files);

// The compact Backup record of the files' contents (none: no file), in order.
std::string serialize_legacy_backup(const std::vector<std::optional<std::string>>& contents);

// The backup's entries as texts. Errors: parse_backup's, a UTF-8 error, and
// "Invalid legacy backup" unless there is one entry per file.
Result<std::vector<std::optional<std::string>>> legacy_backup_texts(std::string_view bytes, std::size_t file_count);

// Turns the legacy adapter backup of `agent_id` into ownership records for
// `port` (adopt_legacy_ownership per file; files with a record, and missing
// files, are left alone). For openclaw the gateway's "velmora/..." aliases
// under agents.defaults.models count as owned too. The backup itself stays. Errors: "No legacy backup;
// reconnect agent before stopping" (over the read error), parse_backup's,
// "Invalid legacy backup", "Unsupported legacy adapter", adoption failures.
Status restore_legacy_backup(std::string_view agent_id, const std::filesystem::path& home, std::uint16_t port);

}  // namespace velmora::agents
