#pragma once
// Internal to the HTTP client: the parts of one transfer that do not depend on
// which engine drives it: the easy-handle setup, the idle handles kept for the
// next transfers, and the outcome read back once curl is done with a handle.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "common/result.h"
#include "http/parsed_url.h"
#include "http/transfer_state.h"

namespace velmora::http::detail {

// The client-wide options every transfer gets.
struct EasySetup {
  std::string proxy;
  std::string no_proxy;
  std::string ca_file;
  long connect_timeout_ms = 0;
};

// An easy handle of a finished transfer with the URL it was last given and
// the storage of its last header list, which the next transfer's list reuses.
struct IdleHandle {
  CURL* easy = nullptr;
  ParsedUrl url;
  std::string header_text;
  std::vector<curl_slist> header_nodes;
};

// Handles of finished transfers, shared by a client's transfers whichever
// engine ran them. Thread-safe.
class HandlePool {
 public:
  HandlePool() = default;
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  IdleHandle take();             // an idle handle (not yet reset), or one whose easy is nullptr
  void give(IdleHandle handle);  // keeps it for a later transfer, or frees it past the bound

 private:
  std::mutex mu_;
  std::vector<IdleHandle> idle_;  // guarded by mu_
};

// The pool size and one-transfer-per-connection rule every multi handle gets.
void configure_multi(CURLM* multi);

// Runs on the caller's thread before the handle is handed to an engine. Installs
// the callbacks, the request and the client-wide options on a handle for `state`
// (an idle one of `pool`, reset, when there is one).
Status prepare_transfer(TransferState& state, const EasySetup& setup, std::shared_ptr<HandlePool> pool);

// Returns the state's handle to its pool (the engine's thread, or the setup
// thread when the handle was never added).
void release_handle(TransferState& state);

// The engine's thread, once `state`'s handle left its multi handle with `code`:
// publishes the head or the failure, ends the transfer and releases the handle.
// True when a consumer waits and must be woken.
bool complete_transfer(TransferState& state, CURLcode code);

// An engine's transfers in its multi handle, by easy handle.
using ActiveTransfers = std::unordered_map<CURL*, std::shared_ptr<TransferState>>;

// The engine's thread, after curl ran: takes every transfer curl reports done
// out of `active` and `multi`, completes it, and queues on `wakes` the ones
// whose consumer waits.
void collect_finished(CURLM* multi, ActiveTransfers& active, std::vector<std::shared_ptr<TransferState>>& wakes);

// Ends a transfer that did not complete with `reason` (cancelled, engine
// stopped), wakes its consumer and releases the handle.
void drop_transfer(TransferState& state, Error reason);

}  // namespace velmora::http::detail
