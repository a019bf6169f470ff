#pragma once
// The program's start-up and life: the watchdog check, the host settings, the
// setup (store, instance lock, port, state, bridge, background tasks), the
// host's event loop with the safe quit, and the orderly end.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/version.h"
#include "shell/host.h"

namespace velmora::shell {

inline constexpr std::string_view kProductName = "Velmora";
// The application identifier; one ending in ".dev" is a development build.
inline constexpr std::string_view kAppIdentifier = "app.velmora.desktop";
inline constexpr std::uint16_t kDevelopmentPort = 9526;

// True when the last four characters are exactly ".dev".
bool is_development_identifier(std::string_view identifier);
// "velmora-dev.db" for a development identifier, else "velmora.db".
std::string database_file_name(std::string_view identifier);
// 9526 for a development identifier, else 9527.
std::uint16_t gateway_port_for(std::string_view identifier);

// "ui-{port}.port" in the data directory: the bridge's port for the gateway port.
std::string ui_port_file_name(std::uint16_t gateway_port);

// What the host builds its window from.
struct HostSettings {
  std::string window_label = "main";
  std::string page = "index.html";
  unsigned width = 1260, height = 800;
  unsigned min_width = 960, min_height = 640;
  std::string product{kProductName};
  std::string version{app_version()};
  std::string identifier{kAppIdentifier};
};

// Builds the host settings on a thread with an 8 MiB stack and joins it.
// Errors: "unable to create thread with 8MiB stack", or the thread's failure.
Result<HostSettings> build_host_settings_on_large_stack();

std::vector<std::string> collect_args(int argc, const char* const* argv);

// The whole program: 0 at once for the watchdog flag; otherwise it runs until
// the safe quit let an exit through and returns its code. A failed setup is
// reported on standard error and returns 1; a failed settings thread 101.
// The host is `make_window_host`'s when it makes one, else the headless host.
// A restart (kRestartExitCode) ends the runtime and execs the program's file
// again with the same arguments; only a failed exec returns (1).
int run(int argc, const char* const* argv, const WindowHostFactory& make_window_host = {});

}  // namespace velmora::shell
