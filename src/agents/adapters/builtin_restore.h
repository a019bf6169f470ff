#pragma once
// Putting a built-in agent's configuration back: from its ownership records
// (the normal case), or, for legacy state without records, from the backup an
// earlier version left. Callers hold the agent-configuration lock.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::agents {

// The files of a built-in agent: claude ~/.claude/settings.json; codex
// ~/.codex/config.toml then ~/.codex/velmora-models.json; any other id
// agents::agent_config_locations (empty for an unknown id).
std::vector<std::filesystem::path> builtin_agent_files(std::string_view agent_id, const std::filesystem::path& home);

// What builtin_agent_status does with files that point at the port with
// neither a record nor a backup of ours to restore from (an editor saved the
// connected text after a restore, or a hand edit).
enum class UnrecordedFiles {
  refuse,  // fail with the backup's message: the stop changes nothing it cannot trace
  free,    // adopt_unrecorded_ownership: a connect, or the agent's own restore
};

// The agent's files, after making sure that files pointing at `port` without
// any record come under one: adapter agents through restore_legacy_backup,
// codex and claude by adopting their main file from the configuration backup
// ("Legacy backup missing; reconnect agent before stopping" over the read
// error when it cannot be read). Without that backup (the legacy adapter
// backup, or the configuration backup) `free` gives the files records whose
// originals are the files with the gateway's own entries taken out (its
// provider entry, endpoint, key, model picker and catalogue link, and its
// model names); codex's catalogue file is left alone.
Result<std::vector<std::filesystem::path>> builtin_agent_status(std::string_view agent_id,
                                                                const std::filesystem::path& home, std::uint16_t port,
                                                                UnrecordedFiles unrecorded = UnrecordedFiles::refuse);

// Restores the agent's files. With a record (port p, from the first of the
// agent's files that has one: a restore stopped between two files has
// released the earlier ones): every file is checked with restore_owned_config
// before any is released, then released (codex: the catalogue before the main
// file), then the backup is deleted. Without one: codex/claude copy the
// configuration backup back ("No Velmora backup exists for <id>" without one;
// an empty backup deletes the main file, which did not exist before); adapter
// agents put every file back from the legacy adapter backup ("No Velmora backup
// exists", "Invalid backup"), all files or none. A backup is stale when no
// file may still use a gateway (config_may_use_gateway: a loopback URL on any
// port, a "velmora/" name): it is deleted and the files are left as the user
// has them. "Unsupported agent" for an id without files.
Status restore_builtin_agent_config(std::string_view agent_id, const std::filesystem::path& home);

// The restore_agent command's work: the home directory ("Cannot locate home
// directory"), builtin_agent_status freeing unrecorded files (not for
// vorrik), then restore_builtin_agent_config. Vorrik's failures come as
// vorrik_restore_failure gives them.
Status restore_agent_config(std::string_view agent_id, std::uint16_t port);

}  // namespace velmora::agents
