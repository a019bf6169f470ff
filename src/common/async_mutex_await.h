#pragma once
// Awaiting an AsyncMutex from a coroutine: the coroutine is suspended, holds
// no thread while it waits, and resumes on its own executor owning the lock.
//
// Include only where a coroutine takes the lock: it names Asio.

#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "common/async_mutex.h"
#include "common/await_callback.h"

namespace velmora {

// The lock, released when the returned guard goes.
inline boost::asio::awaitable<std::unique_lock<AsyncMutex>> async_lock(AsyncMutex& mutex) {
  auto start = [&mutex](auto complete) { mutex.lock_async([complete] { complete(true); }); };
  co_await await_callback<bool>(std::move(start));
  co_return std::unique_lock<AsyncMutex>(mutex, std::adopt_lock);
}

}  // namespace velmora
