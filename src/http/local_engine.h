#pragma once
// Internal to the HTTP client: a curl multi handle driven by the thread that
// runs one io_context (http/local_transfers.h). Transfers started there run and
// complete on that thread: socket readiness and curl's timer come from the
// context's own reactor, so no other thread is woken for them.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "http/transfer_state.h"

namespace velmora::http::detail {

class LocalEngine : public TransferDriver {
 public:
  // The engine of `executor`'s execution context, or nullptr when that context
  // has none (enable_local_transfers was not called for it).
  static std::shared_ptr<LocalEngine> of(const boost::asio::any_io_executor& executor);

  // Thread-safe (posted to the context from other threads). Takes over a state
  // whose easy handle is fully set up and starts it.
  virtual void add(std::shared_ptr<TransferState> state) = 0;
};

}  // namespace velmora::http::detail
