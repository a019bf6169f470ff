#pragma once
// The forwarding pipeline of one gateway POST: the attempt loop that works out
// the request's binding and attempt budget, runs one upstream attempt after
// another (each choosing a model, converting the request, calling the
// upstream and picking the reply's body path), reports each outcome to the
// health registry, adds an Attempt row per attempt, retries the failure
// statuses while the budget lasts and chooses the response the client gets.
//
// Database work of an attempt (provider keys, the cloud key, the request
// history of cost routing) runs on the blocking pool; route events and failure
// samples go to the telemetry sink without waiting. No lock is held across a
// wait. Include only where the pipeline is wired: it names Asio's awaitable.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/records/request_log.h"
#include "config/store/store.h"
#include "gateway/body/response_body.h"
#include "gateway/server/gateway_state.h"
#include "gateway/usage/request_record.h"
#include "http/http_types.h"

namespace boost::asio {
class thread_pool;
}

namespace velmora::gateway {

// What the pipeline needs besides the gateway's shared state.
struct PipelineServices {
  // Where the attempt's database reads run. Required by forward_with_retries;
  // make_forwarder makes a pool of two threads when none is given.
  std::shared_ptr<boost::asio::thread_pool> blocking;
  // The stored value of a credential account, or none (config::get_credential
  // when null). Called on the blocking pool.
  std::function<std::optional<std::string>(const config::ConfigStore&, std::string_view account)> credential;
  // The request logs of the last 24 hours, newest first, at most 500, for cost
  // routing. Null, or a failure: routing sees an empty history. Called on the
  // blocking pool.
  std::function<Result<std::vector<config::RequestLog>>(const config::ConfigStore&)> recent_logs;
};

// Runs the attempts of one request and returns the response to send; never
// fails (every failure is an error response). `state` and `services` must
// outlive the returned awaitable; the headers and body are read, not kept.
boost::asio::awaitable<Response> forward_with_retries(const http::Headers& headers, const nlohmann::json& body,
                                                      const GatewayState& state, const std::string& endpoint,
                                                      RecordHandle record, const PipelineServices& services);

// The server's Forwarder running forward_with_retries with `services`.
Forwarder make_forwarder(PipelineServices services);

}  // namespace velmora::gateway
