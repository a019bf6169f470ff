#pragma once
// Running one blocking call (a database read) on the gateway's blocking pool
// from a coroutine of an I/O thread: the coroutine waits without holding its
// thread and resumes on its own executor. Include only where it is used: Asio.

#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "common/await_callback.h"

namespace velmora::gateway {

// velmora::run_blocking on `pool`'s executor: calls `fn()` on a thread of
// `pool` and returns its result. `fn` must not throw.
template <class F>
auto run_blocking(boost::asio::thread_pool& pool, F fn) {
  return velmora::run_blocking(pool.get_executor(), std::move(fn));
}

}  // namespace velmora::gateway
