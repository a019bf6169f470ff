#pragma once
// What the shell.* calls of the page reach besides AppState: the host (its
// window), the updater's settings and the file an update replaces. One per
// process, shared by the handlers that register_host_commands adds.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/http_types.h"
#include "shell/commands.h"
#include "shell/host.h"
#include "shell/update_manifest.h"

namespace velmora::http {
class HttpClient;
}

namespace velmora::shell {

struct HostCommandEnv {
  // Set once the host exists (the page gets its token only from the host).
  std::atomic<Host*> host{nullptr};
  std::string version;
  std::string manifest_url;  // https; empty: updates are off
  std::string public_key;    // base64 of the minisign public key file
  // The program's file, which an update replaces; none: updates cannot be installed.
  std::optional<std::filesystem::path> executable;
  http::ClientOptions client_options;  // for the update client

  std::mutex mu;
  std::optional<UpdateOffer> offer;          // the last check's; guarded by mu
  std::shared_ptr<http::HttpClient> client;  // made at the first check; guarded by mu
};

// The env for this build: version app_version() and the built-in updater settings.
std::shared_ptr<HostCommandEnv> make_host_command_env(std::optional<std::filesystem::path> executable);

// "shell.window_minimize", "shell.window_close", "shell.window_start_drag",
// "shell.window_toggle_maximize" (answers whether maximized), "shell.has_tray"
// (answers whether a tray icon is there to reopen the window and quit),
// "shell.window_start_resize" {edge}, "shell.app_version", "shell.check_update"
// (null or {version, notes, date}), "shell.download_and_install_update"
// {onProgress} (progress {downloaded, total|null}; installs the offer of the
// last check, never a URL from the page), "shell.restart" (an exit request
// with kRestartExitCode), "shell.open_url" {url} (http and https only).
void register_host_commands(CommandTable& table, std::shared_ptr<HostCommandEnv> env);

}  // namespace velmora::shell
