#pragma once
// Ownership records: beside every agent configuration file the gateway changes
// lies `<file>.velmora-owner.json`, a compact Journal (config/ownership_records.h:
// port, original, applied, model_ids, in that order) saying which gateway port
// owns the file, what it held before the gateway first touched it (null: it did
// not exist), the exact text the gateway last wrote and the model ids written.
// Records are sidecar files: written 0600 through the private atomic replace.
// Format: docs/agent-sidecar-files.md.
//
// Every operation here runs while the caller holds the agent-configuration lock
// (platform/instance_lock.h); none takes a lock of its own. Paths are used as
// the operating system spells them, never normalised.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/ownership/ownership_records.h"
#include "common/result.h"

namespace velmora::agents {

// The record beside `config`: its whole path followed by ".velmora-owner.json".
std::filesystem::path ownership_record_path(const std::filesystem::path& config);

// The record of `config`: none when there is no record file; an error when it
// cannot be read or is not a Journal (the record's path, ": " and the JSON
// reader's error).
Result<std::optional<agents::Journal>> read_ownership_record(const std::filesystem::path& config);

// The port the record of `config` names; none without a record file.
Result<std::optional<std::uint16_t>> recorded_owner_port(const std::filesystem::path& config);

// True when the record exists, parses and names `port`; false on any failure.
bool record_names_port(const std::filesystem::path& config, std::uint16_t port);

// True when `current` is a text the gateway wrote or was about to replace: the
// record's applied text, or its `previous` (the file was not yet rewritten
// when the record was: a crash in between).
bool holds_gateway_text(const agents::Journal& journal, const std::optional<std::string>& current);

// The model ids that count as the gateway's for `config`: the journal's own,
// then, when its applied text names a "model_catalog_json" file in the same
// directory whose record names the same port, the catalogue ids of that
// record's applied text. Failures in the second part are ignored.
std::vector<std::string> ownership_model_ids(const std::filesystem::path& config, const agents::Journal& journal);

// owned_values on texts: `journal`'s original (when present) and applied text
// and `current` (when present), parsed for `config`, with the ids of
// ownership_model_ids. Errors: the readers'.
Result<std::optional<nlohmann::json>> owned_values_of_texts(const std::filesystem::path& config,
                                                            const agents::Journal& journal,
                                                            const std::optional<std::string>& current);

// True when `merged` holds the content of `journal`'s original, give or take
// empty objects where the original has nothing (an original that does not
// parse never matches). Then the original's own bytes
// stand for the merge, keeping its layout and comments: after a crash between
// writing a record and its file, or when the user only touched gateway values.
bool matches_original(const std::filesystem::path& config, const agents::Journal& journal,
                      const std::optional<nlohmann::json>& merged);

// Writes the record of `config` (not the file itself). With an existing
// record the original carried over is its original while the file still holds
// a gateway text (holds_gateway_text), else the file's current value with the gateway's values
// taken out (owned_values), rendered in its format (the original's bytes when
// matches_original); an absent merge means none. Without a record the original
// is `original`. Over an existing record, the file's present text (when it is
// not `applied`) is kept as the record's `previous` until the next write.
// Errors: read, parse and render failures; the write's own error.
Status write_ownership_record(const std::filesystem::path& config, std::uint16_t port,
                              const std::optional<std::string>& original, std::string_view applied,
                              const std::vector<std::string>& model_ids);

// Which write take_config_ownership is about to make, for OwnershipFaults.
enum class OwnershipWrite { record, config };

// Tests only: asked before each write; an error fails that write with it.
struct OwnershipFaults {
  std::function<Status(std::size_t file_index, OwnershipWrite write)> before_write;
};

// Writes the new texts of one agent's files under ownership records, all or
// nothing. `paths`, `originals` (none: the file does not exist) and `texts` are
// in the same order; as many files are handled as the shortest list holds.
// Every text must parse for its path (else nothing is written); the ids of the
// connection are the catalogue ids of all texts, in file order. Each file gets
// its record and then its text. On a failure every file and record is put back
// to the bytes it had (deleted when it did not exist) and the failure is
// returned, or the rollback's own failure when putting back fails.
Status take_config_ownership(const std::vector<std::filesystem::path>& paths, std::uint16_t port,
                             const std::vector<std::optional<std::string>>& originals,
                             const std::vector<std::string>& texts, const OwnershipFaults& faults = {});

}  // namespace velmora::agents
