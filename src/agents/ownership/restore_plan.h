#pragma once
// Ending ownership: what a file should look like once the gateway lets it go
// (restore_owned_config), doing that (release_ownership), and taking over a
// file that an older version changed without a record (adopt_legacy_ownership).
// Same rules as ownership_record.h: the caller holds the agent-configuration
// lock; records are sidecars written 0600.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::agents {

inline constexpr std::string_view kOriginalStillPoints =
    "Original backup still points to this gateway; restore the original endpoint manually before stopping";
inline constexpr std::string_view kStillPointsAfterEdit =
    " still points to this gateway after a conflicting edit; restore its endpoint before stopping";
inline constexpr std::string_view kRemoveRestoredRecord = "Remove restored ownership record";

struct RestorePlan {
  enum class Kind {
    NotOwned,  // no record, an unreadable one, or one naming another port
    Delete,    // the file should not exist afterwards
    Write,     // the file should hold `text` afterwards
  };
  Kind kind = Kind::NotOwned;
  std::string text;  // Write only

  bool operator==(const RestorePlan&) const = default;
};

// The put-back of `config` for `port`; changes no file. A file as the gateway
// wrote it returns to its original bytes (Delete without an original); an
// original that itself points at `port` is refused with kOriginalStillPoints.
// A file the user edited gets the gateway's values taken out (owned_values),
// rendered in its format, or the original's bytes when nothing else changed
// (matches_original), or Delete when the connection created the file and
// nothing of the user's is left; a result that still points at `port` is refused with the
// path followed by kStillPointsAfterEdit.
// A missing file: Delete. Errors: read, parse and render failures.
Result<RestorePlan> restore_owned_config(const std::filesystem::path& config, std::uint16_t port);

// Applies restore_owned_config's plan and removes the record: true. False when
// the file is not owned by `port` (nothing touched). A record that cannot be
// removed fails with kRemoveRestoredRecord over the file system's error (the
// file stays restored).
Result<bool> release_ownership(const std::filesystem::path& config, std::uint16_t port);

// Gives a file an older version changed a record for `port`: the applied text
// is the file as it is, the original the file with each of `pointers` (JSON
// pointers such as "/env/ANTHROPIC_BASE_URL"; "~1" stands for a "/" inside a
// key) set back to what `legacy`
// (parsed for `config`; none: an empty object) holds there, or removed. The
// file itself is not changed. Does nothing when any record exists already, or
// when the file no longer exists. Errors: record, read, parse, render and write
// failures.
Status adopt_legacy_ownership(const std::filesystem::path& config, std::uint16_t port,
                              const std::optional<std::string>& legacy, const std::vector<std::string>& pointers);

// For a file that points at the gateway with neither a record nor any backup
// of ours (an editor saved the connected text after a restore; a hand edit):
// the text to return to, the file with the gateway's own entries taken out and
// the user's kept: the model names the gateway writes at the owned paths
// ("velmora/...", `model_ids`, model_provider "velmora") and every entry at
// `pointers` (as adopt_legacy_ownership reads them) removed, with the objects
// this leaves empty, rendered in the file's format. None when the file does not exist. kOriginalStillPoints when
// the result would still point at `port`. Errors: read, parse, render failures.
Result<std::optional<std::string>> unrecorded_original(const std::filesystem::path& config, std::uint16_t port,
                                                       const std::vector<std::string>& pointers,
                                                       const std::vector<std::string>& model_ids);

// Gives the files of one agent that have no record (missing files are left
// out) records for `port` whose applied text is the file as it is and whose
// original is its unrecorded_original, with `pointers[i]` for `files[i]` and
// the catalogue ids of all those files. Every original is worked out before
// any record is written, so a refusal leaves all files and records alone. The
// files themselves are not changed.
Status adopt_unrecorded_ownership(const std::vector<std::filesystem::path>& files, std::uint16_t port,
                                  const std::vector<std::vector<std::string>>& pointers);

}  // namespace velmora::agents
