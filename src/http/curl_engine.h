#pragma once
// Internal: the curl thread. One per client; it owns the CURLM multi handle (the
// client's connection pool) and is the only thread that drives it. Other threads
// talk to it through a command queue and curl_multi_wakeup.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "common/result.h"
#include "http/transfer_state.h"

namespace velmora::http::detail {

// The client-wide options every transfer gets.
struct EasySetup {
  std::string proxy;
  std::string no_proxy;
  std::string ca_file;
  long connect_timeout_ms = 0;
};

class CurlEngine {
 public:
  static Result<std::shared_ptr<CurlEngine>> start();
  ~CurlEngine();  // stops the thread; transfers still running fail

  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  // Thread-safe. Installs the callbacks, the request and the client-wide options
  // on an easy handle for `state` (a finished transfer's handle, reset, when one
  // is idle). Runs on the caller's thread before the handle is added.
  Status prepare(TransferState& state, const EasySetup& setup);

  // Thread-safe. `add` takes over a state whose easy handle is fully set up.
  void add(std::shared_ptr<TransferState> state);
  void resume(std::shared_ptr<TransferState> state);
  void remove(std::shared_ptr<TransferState> state);

 private:
  enum class Op { add, resume, remove };
  struct Command {
    Op op;
    std::shared_ptr<TransferState> state;
  };

  explicit CurlEngine(CURLM* multi);
  void submit(Command command);
  void run();
  void apply(Command& command);
  void finish(CURL* easy, CURLcode code);
  void flush_wakes();
  void drop(TransferState& state, Error reason);
  // Returns the easy handle of `state` to the idle ones (curl thread, or the
  // setup thread when the handle was never added).
  void release(TransferState& state);

  CURLM* const multi_;
  std::thread thread_;

  std::mutex mu_;  // guards commands_ and stopping_
  std::vector<Command> commands_;
  bool stopping_ = false;

  std::mutex idle_mu_;       // guards idle_
  std::vector<CURL*> idle_;  // reset handles of finished transfers

  // Curl thread only.
  std::unordered_map<CURL*, std::shared_ptr<TransferState>> active_;
  std::vector<std::shared_ptr<TransferState>> wakes_;  // consumers to wake after this pass
};

}  // namespace velmora::http::detail
