#pragma once
// A telemetry sink for tests: keeps every submitted log row and applies every
// change to its own configuration copy. Completions run inline, or on a thread
// of their own after `delay` (as a writer thread would report them).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "config/store/telemetry_sink.h"

namespace velmora::test_support {

class FakeSink final : public config::TelemetrySink {
 public:
  explicit FakeSink(std::chrono::milliseconds delay = std::chrono::milliseconds(0), config::AppConfig config = {})
      : delay_(delay), config_(std::move(config)) {}
  ~FakeSink() override {
    std::vector<std::thread> completions;
    {
      std::lock_guard lock(threads_mu_);
      completions.swap(completions_);
    }
    for (std::thread& t : completions) t.join();
  }

  void submit_change(Change change, Done done) override {
    Status status;
    {
      std::lock_guard lock(mu_);
      status = change(config_);
      ++changes_;
    }
    complete(std::move(done), std::move(status));
  }

  void submit_log(config::RequestLog log, Done done) override {
    Status status;
    {
      std::lock_guard lock(mu_);
      logs_.push_back(std::move(log));
      status = log_status_;
    }
    cv_.notify_all();
    complete(std::move(done), std::move(status));
  }

  // The outcome every later log submission reports.
  void fail_logs(Status status) {
    std::lock_guard lock(mu_);
    log_status_ = std::move(status);
  }

  std::vector<config::RequestLog> logs() const {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // Completions that have run (the callback returned or is running).
  std::size_t completions_run() const { return completions_run_.load(); }
  std::size_t changes() const {
    std::lock_guard lock(mu_);
    return changes_;
  }
  config::AppConfig config() const {
    std::lock_guard lock(mu_);
    return config_;
  }
  bool wait_for_logs(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(3)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return logs_.size() >= n; });
  }

 private:
  void complete(Done done, Status status) {
    if (!done) return;
    if (delay_.count() == 0) {
      ++completions_run_;
      done(std::move(status));
      return;
    }
    std::lock_guard lock(threads_mu_);
    completions_.emplace_back([this, done = std::move(done), status = std::move(status), d = delay_] {
      std::this_thread::sleep_for(d);
      ++completions_run_;
      done(status);
    });
  }

  const std::chrono::milliseconds delay_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  config::AppConfig config_;              // guarded by mu_
  std::vector<config::RequestLog> logs_;  // guarded by mu_
  std::size_t changes_ = 0;               // guarded by mu_
  Status log_status_;                     // guarded by mu_
  std::atomic<std::size_t> completions_run_{0};
  std::mutex threads_mu_;
  std::vector<std::thread> completions_;  // guarded by threads_mu_
};

}  // namespace velmora::test_support
