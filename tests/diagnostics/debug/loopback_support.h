#pragma once
// Running diagnostics side by side on one event loop in the integration tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmora::diagnostics::test_support {

using Outcome = std::shared_ptr<std::optional<Result<nlohmann::json>>>;

// Starts `work` beside the calling coroutine; its result lands in the outcome.
boost::asio::awaitable<Outcome> spawn_run(boost::asio::awaitable<Result<nlohmann::json>> work);

// Polls `done` every few milliseconds; false when `timeout` passed first.
boost::asio::awaitable<bool> wait_until(std::function<bool()> done,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A loopback port on which nothing listens any more.
std::uint16_t closed_loopback_port();

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace velmora::diagnostics::test_support
