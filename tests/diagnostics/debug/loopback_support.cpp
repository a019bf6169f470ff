/*
 * Lets a test coroutine start a diagnostic beside itself, wait for a condition without blocking
 * the event loop, and control the ports and environment the diagnostic sees. spawn_run returns at
 * once with a shared slot, which stays empty until the work has finished; tests can poll that slot
 * through wait_until.
 */
#include "loopback_support.h"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/mock_upstream.h"

namespace velmora::diagnostics::test_support {

namespace {

// The slot is taken by value, so the coroutine keeps it alive even if the caller drops its own
// copy.
boost::asio::awaitable<void> store_outcome(Outcome out, boost::asio::awaitable<Result<nlohmann::json>> work) {
  out->emplace(co_await std::move(work));
}

}  // namespace

boost::asio::awaitable<Outcome> spawn_run(boost::asio::awaitable<Result<nlohmann::json>> work) {
  auto out = std::make_shared<std::optional<Result<nlohmann::json>>>();
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, store_outcome(out, std::move(work)),
                        boost::asio::detached);
  co_return out;
}

boost::asio::awaitable<bool> wait_until(std::function<bool()> done, std::chrono::milliseconds timeout) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Checked only after done() returned false, so a condition that already holds succeeds even
    // with a zero timeout.
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

std::uint16_t closed_loopback_port() {
  velmora::test_support::MockUpstream gone;
  return gone.port();
}

ScopedEnv::ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    // Copied before setenv, which may invalidate the pointer from getenv. A nullopt marks a
    // variable that was unset, so the destructor removes it instead of leaving it empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace velmora::diagnostics::test_support
