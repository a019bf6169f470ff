#pragma once
// What the two loopback diagnostics (the debug request and the debug curl) take
// from the rest of the application: the configuration for the gateway's port,
// the gateway's running state, the request-log lookup, the blocking pool and the
// progress channel. The command layer fills it in; tests stand fakes in.
// The messages and result objects are described in docs/debug-progress.md.
//
// Include only where a diagnostic runs: it names Asio.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "config/records/request_log.h"
#include "config/store/store.h"

namespace velmora::diagnostics {

// Reads the stored request log with this id: none when there is no row, an
// error when the read fails. Blocking (database work): called only on the
// blocking pool, possibly from several threads at once.
using RequestLogLookup = std::function<Result<std::optional<config::RequestLog>>(const std::string& request_id)>;

// Receives one progress message as the compact JSON text of an object, from
// the run's task, one at a time and in reply order. A send to a page that is
// gone fails; it may throw, and the sender ignores it.
using ProgressSink = std::function<void(std::string_view json_text)>;

// Whether a started gateway is present (paused or not). It takes the runtime
// state's lock only for the test and releases it before it returns.
using GatewayRunning = std::function<boost::asio::awaitable<bool>()>;

// Every member is required.
struct DebugEnv {
  std::shared_ptr<config::ConfigStore> store;  // the configured port (read_config)
  GatewayRunning gateway_running;
  RequestLogLookup load_request_log;
  boost::asio::any_io_executor blocking;  // runs the request-log lookup
};

// One limit on each whole exchange: connecting, the reply head and the body.
inline constexpr std::chrono::seconds kDebugTimeLimit{90};
// Largest request body or conversation, as compact JSON.
inline constexpr std::size_t kMaxDebugRequestBytes = 25'165'824;  // 24 MiB
inline constexpr std::string_view kDebugUserAgent = "Velmora/Debug";
inline constexpr std::string_view kGatewayNotStarted = "Start the local proxy before testing";

}  // namespace velmora::diagnostics
