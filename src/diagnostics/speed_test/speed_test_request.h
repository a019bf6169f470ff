#pragma once
// One speed-test request: its fixed values, its body per API format, and the
// exchange that feeds the reply to a request record's usage tracker.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/records/api_format.h"
#include "config/records/app_config.h"
#include "config/store/store.h"
#include "gateway/usage/request_record.h"

namespace velmora::diagnostics {

inline constexpr std::string_view kSpeedTestPrompt = "Count from 1 to 40, separated by spaces. Do not explain.";
inline constexpr std::uint64_t kSpeedTestMaxTokens = 128;
inline constexpr std::uint64_t kSpeedTestContextTokens = 32;
inline constexpr std::size_t kMaxSpeedTestReplyBytes = 1'048'576;  // 1 MiB
inline constexpr std::string_view kSpeedTestUserAgent = "Velmora/ModelTest";

// The streamed request body for `upstream_model_id` in `format`; nlohmann
// writes its members in ascending key order.
nlohmann::json speed_test_body(config::ApiFormat format, const std::string& upstream_model_id);

// The endpoint name of `format`: "chat/completions", "responses" or "messages".
std::string_view speed_test_endpoint(config::ApiFormat format);

// Whether a reply's content-type names an event stream: present, visible ASCII
// (and blanks) only, containing "text/event-stream".
bool is_event_stream_type(const std::string* content_type);

// What the exchange needs besides the request itself.
struct SpeedTestSendEnv {
  const config::ConfigStore* store = nullptr;      // credentials
  boost::asio::any_io_executor blocking;           // where the credential read runs
  std::chrono::steady_clock::time_point deadline;  // end of the whole exchange
};

// POSTs `body` (JSON text) to the provider with the speed-test headers and the provider's
// key (none for ollama), records the status code in `record`, tells its tracker
// whether the reply is an event stream, and feeds every chunk to it under its
// lock. The URL is the one the proxy sends (gateway::upstream_url). Errors:
// build_http_client's text, the URL parser's text, "Missing API key", a transport or
// read error (a timeout past `deadline` included), "Speed test HTTP failure"
// (status outside 2xx, body not read), "Speed test response too large" (more
// than 1 MiB; that chunk is not fed).
boost::asio::awaitable<Status> send_speed_test_request(const config::AppConfig& config,
                                                       const config::Provider& provider, config::ApiFormat format,
                                                       const std::string& body, gateway::RecordHandle record,
                                                       SpeedTestSendEnv env);

}  // namespace velmora::diagnostics
