#pragma once
// A stand-in for what the command layer hands the diagnostics: a configuration
// holding the gateway's port, a running flag, a request-log table in memory and
// a blocking pool.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/records/app_config.h"
#include "diagnostics/debug/debug_env.h"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace velmora::diagnostics::test_support {

class FakeGateway {
 public:
  explicit FakeGateway(std::uint16_t port = 0);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // The request log the gateway "stored" under `id`.
  void store_log(const std::string& id, std::string requested_model);
  // Every lookup fails with a read error.
  void fail_lookups() { fail_ = true; }
  void set_running(bool running) { running_ = running; }

  std::vector<std::string> lookups() const;

  DebugEnv env();

 private:
  std::shared_ptr<config::ConfigStore> store_;
  std::atomic<bool> running_{true};
  std::atomic<bool> fail_{false};
  mutable std::mutex mu_;
  std::map<std::string, config::RequestLog> logs_;  // guarded by mu_
  std::vector<std::string> lookups_;                // guarded by mu_
  std::unique_ptr<boost::asio::thread_pool> pool_;  // two threads
};

// Collects the progress messages of one run (thread-safe).
class ProgressLog {
 public:
  ProgressSink sink() {
    return [this](std::string_view text) {
      std::lock_guard lock(mu_);
      messages_.emplace_back(text);
    };
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

}  // namespace velmora::diagnostics::test_support
