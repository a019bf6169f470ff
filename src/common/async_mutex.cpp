/*
 * Hands a lock from holder to holder in arrival order, by callback or by blocking the thread.
 * While waiters are queued, unlock leaves locked_ set, so try_lock cannot slip in between.
 */
#include "common/async_mutex.h"

#include <condition_variable>
#include <memory>

namespace velmora {

void AsyncMutex::lock_async(std::function<void()> on_locked) {
  {
    std::lock_guard guard(mu_);
    if (locked_) {
      waiters_.push_back(std::move(on_locked));
      return;
    }
    locked_ = true;
  }
  // Runs after mu_ is released, so the callback may itself call unlock.
  on_locked();
}

void AsyncMutex::lock() {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool granted = false;
  };
  // Shared with the callback, so the state outlives whichever side finishes first.
  auto wait = std::make_shared<Wait>();
  lock_async([wait] {
    std::lock_guard guard(wait->mu);
    wait->granted = true;
    wait->cv.notify_one();
  });
  std::unique_lock guard(wait->mu);
  wait->cv.wait(guard, [&] { return wait->granted; });
}

bool AsyncMutex::try_lock() {
  std::lock_guard guard(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  std::function<void()> next;
  {
    std::lock_guard guard(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Still locked: ownership passes straight to the waiter.
  next();
}

}  // namespace velmora
