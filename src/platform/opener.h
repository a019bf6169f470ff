#pragma once
// The desktop's opener on Linux: a file opened with the program associated with
// its type (xdg-open), a web link opened in the browser (xdg-open, http and
// https only), a file shown selected in the file manager (the D-Bus call
// org.freedesktop.FileManager1.ShowItems through gdbus or dbus-send, else the
// file's folder opened).
//
// Every helper gets an argument vector (never a shell), its own session and
// process group, /dev/null as standard input, output and error, and no other
// inherited descriptor. Its exit status is awaited for `wait`; xdg-open still
// running then is taken as started (on desktops without a launcher service it
// runs the chosen program in the foreground) and is reaped in the background.
// Blocking: call from the blocking pool. Thread-safe; no state.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::platform {

struct OpenerOptions {
  // ":"-separated folders where xdg-open, gdbus and dbus-send are looked up.
  std::string search_path;
  // How long a helper's exit status is awaited.
  std::chrono::milliseconds wait{10000};
};

// This process's PATH and the 10-second wait.
OpenerOptions default_opener_options();

// Opens `path` with its associated program. Error: "Could not open {path}"
// when xdg-open is missing, cannot be started or exits with a failure.
Status open_path(const std::filesystem::path& path, const OpenerOptions& options = default_opener_options());

// Opens an http or https `url` in the browser. Error: "Could not open {url}"
// for any other scheme or text that is no URL, and as open_path.
Status open_url(std::string_view url, const OpenerOptions& options = default_opener_options());

// Shows `path` selected in the file manager; when no file manager answers the
// D-Bus call, opens the folder holding it. Error: "Could not open {path}"
// when that fails too.
Status reveal_path(const std::filesystem::path& path, const OpenerOptions& options = default_opener_options());

// "file://" and the absolute `path` with every byte but A-Z a-z 0-9 - . _ ~
// and "/" percent-encoded, so the text holds no quote, comma or bracket.
std::string file_uri(const std::filesystem::path& path);

}  // namespace velmora::platform
