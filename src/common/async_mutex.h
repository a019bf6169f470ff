#pragma once
// A mutex whose waiters need not hold a thread: a coroutine asks for the lock
// with a callback (see async_lock in async_mutex_await.h) and is resumed once
// it holds it, while blocking code may still lock() it like a std::mutex.
// Waiters are served in the order they asked. Not re-entrant.
//
// No Asio here, so the records that hold one stay cheap to include.

#include <deque>
#include <functional>
#include <mutex>

namespace velmora {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Calls `on_locked` once this caller holds the lock: at once on the calling
  // thread when it is free, else on the thread whose unlock() hands it over.
  // `on_locked` must not block; it owns the lock and must unlock() it.
  void lock_async(std::function<void()> on_locked);

  // Blocks the calling thread until it holds the lock (never on an I/O thread).
  void lock();
  bool try_lock();
  // Hands the lock to the first waiter, if any, else frees it.
  void unlock();

 private:
  std::mutex mu_;
  bool locked_ = false;                        // guarded by mu_
  std::deque<std::function<void()>> waiters_;  // guarded by mu_
};

}  // namespace velmora
