#pragma once
// Runs a coroutine to completion on a fresh io_context and returns its value; an
// exception inside it fails the calling test.

#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace velmora::test_support {

template <class T>
T run_async(boost::asio::awaitable<T> work, int threads = 1) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  auto body = [&result](boost::asio::awaitable<T> w) -> boost::asio::awaitable<void> {
    result.emplace(co_await std::move(w));
  };
  boost::asio::co_spawn(io, body(std::move(work)), [&](std::exception_ptr e) { error = e; });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace velmora::test_support
