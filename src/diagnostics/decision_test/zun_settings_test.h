#pragma once
// The test of the cloud decision service's settings: one routing decision for
// a fixed sample request, sent to the endpoint of the policy being edited with
// the configured models as candidates, answered by the name of the model the
// service chose. Stores nothing and holds no lock across the exchange.
//
// Include only where the test runs: it names Asio's awaitable.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "config/records/route_policy.h"
#include "config/store/store.h"

namespace velmora::diagnostics {

inline constexpr std::string_view kEnterZunKey = "Enter a Zun access key";
inline constexpr std::string_view kZunTestFailed =
    "Zun test failed: check the endpoint, model ID, credentials and returned candidate ID";

// The request the test asks about: "Analyze a small code change" on
// chat/completions, no model named, 4096 context tokens, tools, no image.
config::RoutePreviewInput zun_test_sample();

struct ZunTestEnv {
  std::shared_ptr<config::ConfigStore> store;  // configuration copy and the stored key
  boost::asio::any_io_executor blocking;       // runs the credential read
};

// Tests `policy` (unsaved) with `typed_key`. In order, the first failure ends it
// with its text: validate_policy's message; kEnterZunKey when the typed key is
// absent or blank and no "velmora-cloud" key is stored; build_http_client's
// message for the saved gateway settings; then kZunTestFailed for everything
// from the candidates (every enabled model of an enabled provider with a known
// API type, routes ignored) to the choice: no candidate, a body that cannot be
// built, a refused or timed-out exchange (8 s under "cost", "speed" and
// "quality", else 2 s), an error status, a reply that is not JSON, a missing
// decision value or "choice" type, a confidence missing in the Decisions form or
// outside 0..1, a choice that names no candidate. Success: the chosen model's
// name. The key (trimmed) goes only to the policy's endpoint.
boost::asio::awaitable<Result<std::string>> run_zun_settings_test(ZunTestEnv env, config::RoutingPolicy policy,
                                                                  std::optional<std::string> typed_key);

}  // namespace velmora::diagnostics
