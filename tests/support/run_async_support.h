#pragma once
// Runs a coroutine to completion on a fresh io_context and returns its value; an
// exception inside it fails the calling test. The event loop and the spawn are
// compiled once (run_async_support.cpp): a caller instantiates only the small
// coroutine that keeps its result, so this header names Asio's types without
// including Asio (a caller holding an awaitable has the definitions already).

#include <optional>
#include <utility>

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace velmora::test_support {

// Runs `work` on a fresh io_context with `threads` threads until it ends and
// rethrows what it threw.
void run_to_end(boost::asio::awaitable<void, boost::asio::any_io_executor> work, int threads);

// The same on a fresh single-threaded io_context with a local transfer engine
// (http/local_transfers.h), the way a gateway I/O thread runs: transfers the
// work starts with HttpClient::start(request, executor) run on this thread. The
// engine is drained once the work ends, so pooled connections do not hold the
// loop up.
void run_local_to_end(boost::asio::awaitable<void, boost::asio::any_io_executor> work);

template <class T, class Executor>
boost::asio::awaitable<void, Executor> keep_result(boost::asio::awaitable<T, Executor> work, std::optional<T>& out) {
  out.emplace(co_await std::move(work));
}

template <class T, class Executor>
T run_async(boost::asio::awaitable<T, Executor> work, int threads = 1) {
  std::optional<T> result;
  run_to_end(keep_result(std::move(work), result), threads);
  return std::move(*result);
}

template <class T, class Executor>
T run_local_async(boost::asio::awaitable<T, Executor> work) {
  std::optional<T> result;
  run_local_to_end(keep_result(std::move(work), result));
  return std::move(*result);
}

}  // namespace velmora::test_support
