/*
 * Fetches the update manifest, and downloads, verifies and installs the build it offers. Checking
 * and installing are separate coroutines: the offer returned by the first is what the caller
 * passes to the second. A download is held wholly in memory until its signature has been verified,
 * and those same bytes are then written beside the executable and moved over it. Failures come
 * back as messages naming the step.
 */
#include "shell/updater.h"

#include <unistd.h>

#include "common/url.h"
#include "http/collect.h"
#include "http/http_client.h"
#include "http/http_status.h"
#include "platform/atomic_replace.h"
#include "shell/update_signature.h"

#ifndef VELMORA_UPDATE_MANIFEST_URL
#define VELMORA_UPDATE_MANIFEST_URL ""
#endif
#ifndef VELMORA_UPDATE_PUBLIC_KEY
#define VELMORA_UPDATE_PUBLIC_KEY ""
#endif

namespace velmora::shell {

namespace {

// The manifest is collected whole in memory, so its size is capped.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
constexpr auto kManifestTimeout = std::chrono::seconds(15);
// A download may be large and slow; a silent connection still ends it.
constexpr auto kDownloadIdle = std::chrono::seconds(60);

// A URL that cannot be parsed counts as not https.
bool is_https(std::string_view url) {
  Result<Url> parsed = parse_url(url);
  return parsed && parsed.value().scheme == "https";
}

}  // namespace

UpdaterSettings built_in_updater_settings() {
  return {VELMORA_UPDATE_MANIFEST_URL, VELMORA_UPDATE_PUBLIC_KEY};
}

// `client`, `settings` and the text behind `current_version` are held by reference across the
// wait, so they must live until the coroutine finishes.
boost::asio::awaitable<Result<std::optional<UpdateOffer>>> check_for_update(http::HttpClient& client,
                                                                            const UpdaterSettings& settings,
                                                                            std::string_view current_version) {
  if (settings.manifest_url.empty()) co_return std::optional<UpdateOffer>();
  if (!is_https(settings.manifest_url)) co_return make_error("Invalid update manifest");
  http::Request request;
  request.url = settings.manifest_url;
  request.headers.push_back({"accept", "application/json"});
  request.total_timeout = kManifestTimeout;
  Result<http::CollectedResponse> response = co_await http::collect(client, std::move(request), kMaxManifestBytes);
  if (!response) co_return make_error("Could not check for updates: " + response.error().message);
  if (!http::is_success_status(response.value().head.status)) {
    co_return make_error("Could not check for updates: status " + std::to_string(response.value().head.status));
  }
  // A response can have a good status and still break off in its body; this check keeps a partial
  // body from being read as a manifest.
  if (response.value().body_error) {
    co_return make_error("Could not check for updates: " + response.value().body_error->message);
  }
  co_return read_update_manifest(response.value().body, current_version);
}

// The references must stay valid until the coroutine ends. Each step returns at its first error,
// and the executable is touched only by the last one.
boost::asio::awaitable<Status> download_and_install_update(http::HttpClient& client, const UpdaterSettings& settings,
                                                           const UpdateOffer& offer,
                                                           const std::filesystem::path& executable,
                                                           DownloadProgress progress, std::uint64_t max_bytes) {
  // The key and the signature are checked before any byte is fetched.
  Result<UpdateKey> key = parse_update_key(settings.public_key);
  if (!key) co_return key.error();
  Result<UpdateSignature> signature = parse_update_signature(offer.signature);
  if (!signature) co_return signature.error();
  if (!is_https(offer.url)) co_return make_error("Could not download the update: the address is not https");

  http::Request request;
  request.url = offer.url;
  Result<http::Transfer> transfer = client.start(std::move(request));
  if (!transfer) co_return make_error("Could not download the update: " + transfer.error().message);
  Result<http::ResponseHead> head = co_await transfer.value().head();
  if (!head) co_return make_error("Could not download the update: " + head.error().message);
  if (!http::is_success_status(head.value().status)) {
    co_return make_error("Could not download the update: status " + std::to_string(head.value().status));
  }
  // The announced length serves progress and an early refusal only; one that cannot be read counts
  // as unknown and does not stop the download.
  std::optional<std::uint64_t> total;
  if (const std::string* length = head.value().find("content-length")) {
    try {
      total = std::stoull(*length);
    } catch (...) {
      total.reset();
    }
  }
  const std::string too_large = "The update is larger than " + std::to_string(max_bytes) + " bytes";
  if (total && *total > max_bytes) co_return make_error(too_large);
  std::string bytes;
  // Reports zero first, so the total can be shown before any data arrives.
  if (progress) progress(0, total);
  while (true) {
    // The idle limit applies to each wait for a chunk, not to the whole download; an empty
    // optional marks the end of the body.
    Result<std::optional<std::string>> chunk = co_await transfer.value().next_chunk(kDownloadIdle);
    if (!chunk) co_return make_error("Could not download the update: " + chunk.error().message);
    if (!chunk.value()) break;
    // Counts what really arrives, whatever length was announced, and does so before appending, so
    // `bytes` never grows past the limit. With a limit of 100 and 90 held, a chunk of 10 is taken
    // and one of 11 ends the download.
    if (bytes.size() + chunk.value()->size() > max_bytes) co_return make_error(too_large);
    bytes += *chunk.value();
    if (progress) progress(bytes.size(), total);
  }
  // Must stay ahead of the install, which does no verification of its own.
  if (Status verified = verify_update(key.value(), signature.value(), bytes); !verified) co_return verified;
  co_return install_executable(executable, bytes);
}

Status install_executable(const std::filesystem::path& executable, std::string_view bytes) {
  std::filesystem::path temp = executable;
  // Appends to the file name rather than adding a folder: "/opt/app/tool" with process id 4321
  // gives "/opt/app/tool.update-4321". Staying in the same folder keeps the rename within one file
  // system, and the process id keeps two running processes from sharing a temporary file.
  temp += ".update-" + std::to_string(::getpid());
  platform::ReplaceOptions options;
  // The replacement needs execute permission, or the program could not be started again.
  options.mode = 0755;
  Status replaced = platform::replace_file_via_temp(executable, temp, bytes, options);
  if (!replaced) return make_error("Could not install the update: " + replaced.error().message);
  return Status();
}

}  // namespace velmora::shell
