#include "config/store/config_lock.h"

namespace velmora::config {

ConfigLock::ConfigLock(AppConfig initial) : current_(std::make_shared<const AppConfig>(std::move(initial))) {}

std::shared_ptr<const AppConfig> ConfigLock::snapshot() const {
  std::lock_guard<std::mutex> guard(current_mu_);
  return current_;
}

std::optional<ConfigLock::Writer> ConfigLock::try_begin_write() {
  std::unique_lock<std::mutex> hold(writer_mu_, std::try_to_lock);
  if (!hold.owns_lock()) return std::nullopt;
  return Writer(*this, std::move(hold));
}

std::shared_ptr<const AppConfig> ConfigLock::Writer::install(AppConfig next) {
  auto fresh = std::make_shared<const AppConfig>(std::move(next));
  std::shared_ptr<const AppConfig> installed = fresh;
  {
    std::lock_guard<std::mutex> guard(lock_->current_mu_);
    fresh.swap(lock_->current_);
  }
  // `fresh` now holds the previous value; it is freed here, outside the mutex,
  // or later by the last reader still holding it.
  return installed;
}

}  // namespace velmora::config
