/*
 * Drives a coroutine to its end on an event loop owned by the call, carrying its exception out to
 * the caller.
 */
#include "support/run_async_support.h"

#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "http/local_transfers.h"

namespace velmora::test_support {

void run_to_end(boost::asio::awaitable<void> work, int threads) {
  boost::asio::io_context io;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(work), [&error](std::exception_ptr e) { error = e; });
  std::vector<std::thread> extra;
  // Starts at 1 because the calling thread also runs the loop: threads = 4 adds three.
  for (int i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
  io.run();
  // The handler may set `error` on an extra thread, so it is read only after the joins.
  for (auto& t : extra) t.join();
  if (error) std::rethrow_exception(error);
}

void run_local_to_end(boost::asio::awaitable<void> work) {
  boost::asio::io_context io(1);
  http::enable_local_transfers(io);
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
    error = e;
    http::drain_local_transfers(io);
  });
  io.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace velmora::test_support
