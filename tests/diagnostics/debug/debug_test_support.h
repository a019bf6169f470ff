#pragma once
// A stand-in for what the command layer hands the diagnostics: a configuration
// holding the gateway's port, a running flag, a request-log table in memory and
// a blocking pool.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "config/records/app_config.h"
#include "diagnostics/debug/debug_env.h"

namespace velmora::diagnostics::test_support {

class FakeGateway {
 public:
  explicit FakeGateway(std::uint16_t port = 0) {
    config::AppConfig config = config::default_app_config();
    config.port = port;
    store_ = std::make_shared<config::ConfigStore>("/nonexistent/velmora-test.db", std::move(config));
  }
  ~FakeGateway() { pool_.join(); }

  // The request log the gateway "stored" under `id`.
  void store_log(const std::string& id, std::string requested_model) {
    config::RequestLog log;
    log.id = id;
    log.requested_model = std::move(requested_model);
    log.status = "success";
    std::lock_guard lock(mu_);
    logs_[id] = std::move(log);
  }
  // Every lookup fails with a read error.
  void fail_lookups() { fail_ = true; }
  void set_running(bool running) { running_ = running; }

  std::vector<std::string> lookups() const {
    std::lock_guard lock(mu_);
    return lookups_;
  }

  DebugEnv env() {
    DebugEnv env;
    env.store = store_;
    env.gateway_running = [this]() -> boost::asio::awaitable<bool> { co_return running_.load(); };
    env.load_request_log = [this](const std::string& id) -> Result<std::optional<config::RequestLog>> {
      std::lock_guard lock(mu_);
      lookups_.push_back(id);
      if (fail_) return make_error("database is locked");
      auto it = logs_.find(id);
      if (it == logs_.end()) return std::optional<config::RequestLog>();
      return std::optional<config::RequestLog>(it->second);
    };
    env.blocking = pool_.get_executor();
    return env;
  }

 private:
  std::shared_ptr<config::ConfigStore> store_;
  std::atomic<bool> running_{true};
  std::atomic<bool> fail_{false};
  mutable std::mutex mu_;
  std::map<std::string, config::RequestLog> logs_;  // guarded by mu_
  std::vector<std::string> lookups_;                // guarded by mu_
  boost::asio::thread_pool pool_{2};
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
