#pragma once
// The configuration lock: the current AppConfig behind a copy-on-write cell.
//
// Readers take a reference-counted snapshot under a short internal mutex and
// never wait for a change's database work; a snapshot never changes, so a
// reader copies it without holding anything. Writers are serialised by their
// own mutex: a change holds it from reading the current value until it has
// installed the next one, so no change works on a stale copy and none is lost.
// There is no poison state: a failed or throwing change installs nothing.
// A replaced configuration is kept until the next install hands it to the
// installing thread: a reader (a gateway I/O thread) dropping its snapshot
// after an install then almost never frees the whole configuration itself.
//
// Thread-safe. Not re-entrant: a thread holding a Writer must not call
// begin_write again.

#include <memory>
#include <mutex>
#include <optional>

#include "config/records/app_config.h"

namespace velmora::config {

class ConfigLock {
 public:
  explicit ConfigLock(AppConfig initial);
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

  // The configuration as last installed. Never null.
  std::shared_ptr<const AppConfig> snapshot() const;

  struct Installed {
    std::shared_ptr<const AppConfig> current;  // `next`, as installed
    // The configuration replaced by the install before: the caller's to free
    // (or reclaim), on its own thread, once it lets go of it.
    std::shared_ptr<const AppConfig> dropped;
  };

  // The exclusive right to change the configuration, held while it lives.
  class Writer {
   public:
    // The configuration this writer started from (the current one).
    const AppConfig& current() const { return *lock_->current_; }
    // Installs `next` as the current configuration; readers see it from now
    // on.
    Installed install(AppConfig next);

   private:
    friend class ConfigLock;
    explicit Writer(ConfigLock& lock) : lock_(&lock), hold_(lock.writer_mu_) {}
    Writer(ConfigLock& lock, std::unique_lock<std::mutex> hold) : lock_(&lock), hold_(std::move(hold)) {}
    ConfigLock* lock_;
    std::unique_lock<std::mutex> hold_;
  };

  // The value of `retired`, a snapshot of this lock no longer current, moved
  // out when the caller's is its last reference, so that its storage can be
  // reused; none otherwise (a reader still holds it). The lock's snapshots
  // are not const objects, which makes this sound.
  static std::optional<AppConfig> reclaim(std::shared_ptr<const AppConfig> retired);

  // Blocks until no other change is running.
  Writer begin_write() { return Writer(*this); }
  // The same right when no other change is running; none otherwise.
  std::optional<Writer> try_begin_write();

 private:
  std::mutex writer_mu_;                       // one change at a time
  mutable std::mutex current_mu_;              // guards writes of current_ against readers' copies
  std::shared_ptr<const AppConfig> current_;   // replaced only by a Writer
  std::shared_ptr<const AppConfig> replaced_;  // the one before current_; a Writer's only
};

}  // namespace velmora::config
