#pragma once
// Running one blocking call (a database read) on the blocking pool from a
// coroutine of an I/O thread: the coroutine waits without holding its thread
// and resumes on its own executor. Include only where it is used: Asio.

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::proxy {

// Calls `fn()` on a thread of `pool` and returns its result. `fn` must not
// throw. It lives in the caller's frame while it runs, so it may be a named
// local that captures what it reads by value.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F fn) {
  namespace asio = boost::asio;
  std::optional<std::invoke_result_t<F&>> result;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pool, &result, &fn](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [&result, &fn, handler = std::move(handler), work = std::move(work)]() mutable {
          result.emplace(fn());
          auto executor = work.get_executor();
          work.reset();
          asio::post(executor, std::move(handler));
        });
      },
      asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace velmora::proxy
