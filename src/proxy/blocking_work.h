#pragma once
// Running one blocking call (a database read) on the blocking pool from a
// coroutine of an I/O thread: the coroutine waits without holding its thread
// and resumes on its own executor. Include only where it is used: Asio.

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::proxy {

// Calls `fn()` on a thread of `pool` and returns its result. `fn` must not
// throw (an exception is rethrown in the caller) and must not reference the
// caller's locals that it does not capture by value.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  // Wrapped in an optional: the spawn's completion needs a default-constructible value.
  std::optional<R> result = co_await boost::asio::co_spawn(
      pool.get_executor(),
      [fn = std::move(fn)]() mutable -> boost::asio::awaitable<std::optional<R>> { co_return std::optional<R>(fn()); },
      boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace velmora::proxy
