/*
 * Opens files, web links and folders by running desktop helper programs and turning the way each
 * one ends into a Status. The public calls build a target and go through xdg_open or show_items,
 * which both rest on run_helper to start a child and poll it until it exits or the wait runs out.
 * Opening counts a helper that is still running as a success; revealing kills it and falls back to
 * opening the parent folder. Either way the leftover child goes to reap_in_background. Calls share
 * no state, as the search path and the wait arrive in OpenerOptions.
 */
#include "platform/opener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "common/url.h"
#include "platform/executable_search.h"
#include "platform/fd.h"
#include "platform/process_spawn.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFileManagerName = "org.freedesktop.FileManager1";
constexpr std::string_view kFileManagerObject = "/org/freedesktop/FileManager1";
constexpr std::string_view kShowItems = "org.freedesktop.FileManager1.ShowItems";

// With `running` the child is still unreaped and the caller must see to it; after the other two
// there is nothing left to collect.
enum class HelperEnd { succeeded, failed, running };

// Starts `argv` detached from us (see the header) and awaits its exit for
// `wait`. While running it is left alone: the caller decides.
HelperEnd run_helper(const std::vector<std::string>& argv, std::chrono::milliseconds wait, pid_t& pid_out) {
  const Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return HelperEnd::failed;
  SpawnRequest request;
  request.argv = argv;
  request.stdin_fd = null_fd.get();
  request.stdout_fd = null_fd.get();
  request.stderr_fd = null_fd.get();
  Result<pid_t> pid = spawn_in_new_session(request);
  if (!pid) return HelperEnd::failed;
  pid_out = *pid;
  const Clock::time_point end = Clock::now() + wait;
  // Sleeps grow 1, 2, 4, 8, 16 and then stay at 20 ms, so a quick helper is noticed almost at once
  // and a slow one costs about fifty checks a second.
  std::chrono::milliseconds pause{1};
  for (;;) {
    int status = 0;
    // WNOHANG gives 0 while the child runs, which falls through to the deadline check. Because
    // that check comes second, even a zero wait looks at the child once.
    const pid_t done = ::waitpid(*pid, &status, WNOHANG);
    // This call has reaped the child, so its pid must not be signalled afterwards. Death by a
    // signal counts as failed, since WIFEXITED is false then.
    if (done == *pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? HelperEnd::succeeded : HelperEnd::failed;
    if (done < 0 && errno != EINTR) return HelperEnd::failed;
    if (Clock::now() >= end) return HelperEnd::running;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Error could_not_open(std::string_view what) {
  return Error("Could not open " + std::string(what));
}

// `target` is what the helper receives, while `shown` appears only in the error, so the message
// names what the caller passed in and not the absolute or serialized form.
Status xdg_open(std::string_view target, std::string_view shown, const OpenerOptions& options) {
  const std::optional<std::string> program = find_executable_in("xdg-open", options.search_path);
  if (!program) return could_not_open(shown);
  pid_t pid = -1;
  switch (run_helper({*program, std::string(target)}, options.wait, pid)) {
    case HelperEnd::succeeded:
      return {};
    case HelperEnd::failed:
      return could_not_open(shown);
    case HelperEnd::running:
      reap_in_background(pid);
      return {};
  }
  return could_not_open(shown);
}

// The argument vector of the ShowItems call through whichever D-Bus tool is
// installed; none without one.
std::optional<std::vector<std::string>> show_items_command(const std::string& uri, const OpenerOptions& options) {
  // Rounded up to whole seconds with a minimum of 1: 10000 ms gives 10, 1500 ms gives 2 and 0
  // gives 1. The tool's own timeout is thus never shorter than the wait in run_helper. dbus-send
  // takes milliseconds, so 2 becomes 2000 there.
  const auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(options.wait).count());
  if (auto gdbus = find_executable_in("gdbus", options.search_path)) {
    // gdbus reads each argument as GVariant text; file_uri leaves no quote in it.
    return std::vector<std::string>{*gdbus,
                                    "call",
                                    "--session",
                                    "--timeout",
                                    std::to_string(seconds),
                                    "--dest",
                                    std::string(kFileManagerName),
                                    "--object-path",
                                    std::string(kFileManagerObject),
                                    "--method",
                                    std::string(kShowItems),
                                    "['" + uri + "']",
                                    "''"};
  }
  if (auto dbus_send = find_executable_in("dbus-send", options.search_path)) {
    // dbus-send splits array items at commas; file_uri leaves none.
    return std::vector<std::string>{*dbus_send,
                                    "--session",
                                    "--print-reply",
                                    "--reply-timeout=" + std::to_string(seconds * 1000),
                                    "--dest=" + std::string(kFileManagerName),
                                    std::string(kFileManagerObject),
                                    std::string(kShowItems),
                                    "array:string:" + uri,
                                    "string:"};
  }
  return std::nullopt;
}

bool show_items(const fs::path& absolute, const OpenerOptions& options) {
  const std::optional<std::vector<std::string>> argv = show_items_command(file_uri(absolute), options);
  if (!argv) return false;
  pid_t pid = -1;
  switch (run_helper(*argv, options.wait, pid)) {
    case HelperEnd::succeeded:
      return true;
    case HelperEnd::failed:
      return false;
    // The child leads its own process group, so the negative pid also reaches processes it started
    // in that group. It has not been reaped yet, so the number cannot have passed to an unrelated
    // process; the kill must therefore stay ahead of the reaping.
    case HelperEnd::running:
      // A call that did not come back: the helper is ours alone, so it goes.
      ::kill(-pid, SIGKILL);
      reap_in_background(pid);
      return false;
  }
  return false;
}

fs::path absolute_or_same(const fs::path& path) {
  // The error_code overload keeps a failed lookup of the working directory from throwing; the path
  // is then used as given.
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute;
}

}  // namespace

OpenerOptions default_opener_options() {
  OpenerOptions options;
  if (const char* path = std::getenv("PATH")) options.search_path = path;
  return options;
}

Status open_path(const fs::path& path, const OpenerOptions& options) {
  // An absolute path starts with "/", so a file named "-notes.txt" reaches xdg-open as
  // "/home/u/-notes.txt" and cannot be read as an option.
  return xdg_open(absolute_or_same(path).string(), path.string(), options);
}

Status open_url(std::string_view url, const OpenerOptions& options) {
  Result<Url> parsed = parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return could_not_open(url);
  // The serialized form: xdg-open never sees leading blanks or control bytes.
  return xdg_open(parsed->serialize(), url, options);
}

Status reveal_path(const fs::path& path, const OpenerOptions& options) {
  const fs::path absolute = absolute_or_same(path);
  if (show_items(absolute, options)) return {};
  // For "/home/u/a.txt" this is "/home/u". The parent is empty only for a bare name that could not
  // be made absolute, and then the current directory is opened.
  fs::path folder = absolute.parent_path();
  if (folder.empty()) folder = ".";
  if (xdg_open(folder.string(), path.string(), options).ok()) return {};
  return could_not_open(path.string());
}

std::string file_uri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const fs::path absolute = absolute_or_same(path);
  std::string out = "file://";
  for (const char c : absolute.native()) {
    // Where char is signed, bytes from 0x80 up are negative and would index outside kHex after the
    // shift. As unsigned, the UTF-8 bytes C3 A9 come out as "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace velmora::platform
