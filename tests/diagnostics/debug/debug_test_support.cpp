/*
 * Backs a DebugEnv with in-memory state, so diagnostics can run without a real gateway. Lookups
 * read the map that store_log fills and leave a history that lookups() copies out, both under one
 * mutex. The env's callbacks hold a raw pointer to the gateway, which must therefore outlive each
 * env it hands out.
 */
#include "debug_test_support.h"

#include <boost/asio/thread_pool.hpp>

namespace velmora::diagnostics::test_support {

FakeGateway::FakeGateway(std::uint16_t port) : pool_(std::make_unique<boost::asio::thread_pool>(2)) {
  config::AppConfig config = config::default_app_config();
  config.port = port;
  store_ = std::make_shared<config::ConfigStore>("/nonexistent/velmora-test.db", std::move(config));
}

FakeGateway::~FakeGateway() {
  // Waits for outstanding pool work while the mutex, map and history still exist, because that
  // work may run the callbacks.
  pool_->join();
}

void FakeGateway::store_log(const std::string& id, std::string requested_model) {
  config::RequestLog log;
  log.id = id;
  log.requested_model = std::move(requested_model);
  log.status = "success";
  std::lock_guard lock(mu_);
  logs_[id] = std::move(log);
}

std::vector<std::string> FakeGateway::lookups() const {
  std::lock_guard lock(mu_);
  return lookups_;
}

DebugEnv FakeGateway::env() {
  DebugEnv env;
  env.store = store_;
  // The flag is read when the coroutine runs, so set_running still takes effect after env() was
  // called.
  env.gateway_running = [this]() -> boost::asio::awaitable<bool> { co_return running_.load(); };
  env.load_request_log = [this](const std::string& id) -> Result<std::optional<config::RequestLog>> {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so a failed lookup shows up in the history too.
    lookups_.push_back(id);
    if (fail_) return make_error("database is locked");
    auto it = logs_.find(id);
    if (it == logs_.end()) return std::optional<config::RequestLog>();
    return std::optional<config::RequestLog>(it->second);
  };
  env.blocking = pool_->get_executor();
  return env;
}

}  // namespace velmora::diagnostics::test_support
