#pragma once
// Internal: the curl thread. One per client; it owns the CURLM multi handle (the
// client's connection pool for callers off the gateway's I/O threads) and is the
// only thread that drives it. Other threads talk to it through a command queue
// and curl_multi_wakeup.

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "common/result.h"
#include "http/easy_transfer.h"
#include "http/transfer_state.h"

namespace velmora::http::detail {

class CurlEngine final : public TransferDriver {
 public:
  static Result<std::shared_ptr<CurlEngine>> start();
  ~CurlEngine() override;  // stops the thread; transfers still running fail

  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  // Thread-safe. `add` takes over a state whose easy handle is fully set up.
  void add(std::shared_ptr<TransferState> state);
  void resume(std::shared_ptr<TransferState> state) override;
  void remove(std::shared_ptr<TransferState> state) override;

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
  void flush_wakes();

  CURLM* const multi_;
  std::thread thread_;

  std::mutex mu_;  // guards commands_ and stopping_
  std::vector<Command> commands_;
  bool stopping_ = false;

  // Curl thread only.
  ActiveTransfers active_;
  std::vector<std::shared_ptr<TransferState>> wakes_;  // consumers to wake after this pass
};

}  // namespace velmora::http::detail
