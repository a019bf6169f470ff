#pragma once
// The updater: checks the publisher's manifest, downloads the offered build,
// verifies it against the built-in key and puts it in place of the executable.
//
// The manifest URL and the key are build settings (CMake VELMORA_UPDATE_MANIFEST_URL,
// VELMORA_UPDATE_PUBLIC_KEY); the page never supplies a URL. Without a manifest URL
// every check answers "no update". Include only where the updater runs: it names
// Asio's awaitable.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "shell/update_manifest.h"

namespace velmora::http {
class HttpClient;
}

namespace velmora::shell {

struct UpdaterSettings {
  std::string manifest_url;  // https only; empty: updates are off
  std::string public_key;    // base64 of the minisign public key file (152 characters)
};

// The settings this build was made with.
UpdaterSettings built_in_updater_settings();

inline constexpr std::uint64_t kMaxUpdateBytes = 512ull * 1024 * 1024;

// The newer build the manifest offers for this platform, or nullopt (no manifest
// URL, or nothing newer than `current_version`). Errors: "Invalid update manifest"
// (also for a manifest URL that is not https), kNoPlatformUpdate, "Could not check
// for updates: {reason}" for a transfer failure or a status other than 2xx.
boost::asio::awaitable<Result<std::optional<UpdateOffer>>> check_for_update(http::HttpClient& client,
                                                                            const UpdaterSettings& settings,
                                                                            std::string_view current_version);

// Called with the bytes received so far and the announced total, if any.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// Downloads `offer.url` (at most `max_bytes`), verifies it with the settings' key
// and replaces `executable` with it (install_executable). Nothing is replaced unless
// every step succeeded. Errors name the step: "Could not download the update: ...",
// "The update is larger than ... bytes", a verification message of
// update_signature.h, "Could not install the update: ...".
boost::asio::awaitable<Status> download_and_install_update(http::HttpClient& client, const UpdaterSettings& settings,
                                                           const UpdateOffer& offer,
                                                           const std::filesystem::path& executable,
                                                           DownloadProgress progress,
                                                           std::uint64_t max_bytes = kMaxUpdateBytes);

// Writes `bytes` to a new file beside `executable`, makes it 0755, syncs it and
// renames it over `executable` (then syncs the folder): a crash leaves either the
// old or the new program, never a part of one. An unwritable folder fails before
// anything changes; the temporary file never outlives a failure.
Status install_executable(const std::filesystem::path& executable, std::string_view bytes);

}  // namespace velmora::shell
