#include "config/store/config_lock.h"

#include <atomic>

namespace velmora::config {

// Values are made non-const and handed out as const: see reclaim().
ConfigLock::ConfigLock(AppConfig initial) : current_(std::make_shared<AppConfig>(std::move(initial))) {}

std::shared_ptr<const AppConfig> ConfigLock::snapshot() const {
  std::lock_guard<std::mutex> guard(current_mu_);
  return current_;
}

std::optional<AppConfig> ConfigLock::reclaim(std::shared_ptr<const AppConfig> retired) {
  // No one can take a new reference to a snapshot that is not current (weak
  // references to snapshots only compare owners, never lock), so a count of
  // one stays one.
  if (!retired || retired.use_count() != 1) return std::nullopt;
  // The count is read relaxed: this orders the last other holder's reads,
  // before its release, ahead of the move.
  std::atomic_thread_fence(std::memory_order_acquire);
  return std::move(*std::const_pointer_cast<AppConfig>(retired));
}

std::optional<ConfigLock::Writer> ConfigLock::try_begin_write() {
  std::unique_lock<std::mutex> hold(writer_mu_, std::try_to_lock);
  if (!hold.owns_lock()) return std::nullopt;
  return Writer(*this, std::move(hold));
}

ConfigLock::Installed ConfigLock::Writer::install(AppConfig next) {
  std::shared_ptr<const AppConfig> fresh = std::make_shared<AppConfig>(std::move(next));
  Installed installed{fresh, {}};
  {
    std::lock_guard<std::mutex> guard(lock_->current_mu_);
    fresh.swap(lock_->current_);
  }
  // `fresh` now holds the previous value, kept until the next install; the one
  // before it goes to the caller, who frees it outside the mutex unless a
  // reader still holds it.
  fresh.swap(lock_->replaced_);
  installed.dropped = std::move(fresh);
  return installed;
}

}  // namespace velmora::config
