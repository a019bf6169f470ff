#pragma once
// The update manifest ("latest.json") and the version order it is read with.
//
// {"version": "0.1.8", "notes": "...", "pub_date": "...", "platforms":
//   {"linux-x86_64": {"url": "https://...", "signature": "<base64 minisign file>"}}}

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::shell {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
// The page shows this text as it stands.
inline constexpr std::string_view kNoPlatformUpdate = "This release does not include an update for your platform yet.";

struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // https only
  std::string signature;  // base64 of the minisign signature file
};

// -1, 0 or 1 as `a` is older than, equal to or newer than `b`; nullopt when either
// is not a version: numbers "MAJOR.MINOR.PATCH" (a leading "v" and missing parts,
// read as 0, allowed) with an optional "-pre-release", which orders before the
// release itself; "+build" is ignored.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The offer in `manifest_json` for our platform when its version is newer than
// `current`, nullopt when it is not newer. Errors: "Invalid update manifest" (not
// the shape above, or a platform URL that is not https), kNoPlatformUpdate
// (a newer version without an entry for kUpdatePlatform).
Result<std::optional<UpdateOffer>> read_update_manifest(std::string_view manifest_json, std::string_view current);

}  // namespace velmora::shell
