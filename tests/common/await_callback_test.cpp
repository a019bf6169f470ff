// Awaiting callback-reported work: the value arrives on the coroutine's own
// thread, the event loop waits for it, and a cancellation resumes at once.

#include "common/await_callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace velmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheLoopThread) {
  asio::thread_pool pool(1);
  asio::io_context io;
  std::thread::id worker, resumed;
  std::string got;
  auto body = [&]() -> asio::awaitable<void> {
    // Forty characters outgrow the usual small-string buffer, so the text is on the heap and must
    // survive each move of the closure on its way to the pool.
    auto work = [&worker, text = std::string(40, 'x')] {
      worker = std::this_thread::get_id();
      return text + "!";
    };
    got = co_await run_blocking(pool.get_executor(), std::move(work));
    // Taken after the co_await, so it names the thread that resumed the coroutine.
    resumed = std::this_thread::get_id();
  };
  // The coroutine reaches its captures through `body`, which therefore has to outlive io.run(); a
  // temporary lambda would dangle.
  asio::co_spawn(io, body(), asio::detached);
  io.run();  // returns only after the value arrived: the wait counts as work
  EXPECT_EQ(got, std::string(40, 'x') + "!");
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(resumed, std::this_thread::get_id());
}

TEST(AwaitCallback, CancellationResumesAtOnceAndTheLateValueGoesNowhere) {
  asio::io_context io;
  std::function<void(int)> saved;
  std::vector<int> seen;
  auto waiter = [&]() -> asio::awaitable<void> {
    // Storing `complete` in a std::function requires it to be copyable.
    auto start = [&](auto complete) { saved = complete; };
    seen.push_back(co_await await_callback<int>(std::move(start), -1));
  };
  asio::cancellation_signal cancel;
  asio::co_spawn(io, waiter(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // poll runs what is ready and returns; run would block here, because the pending wait counts as
  // work.
  io.poll();
  ASSERT_TRUE(saved);
  // Nothing has arrived yet, so the -1 seen later can only come from the cancellation.
  EXPECT_TRUE(seen.empty());
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(seen, std::vector<int>{-1});
  saved(7);
  // The context stopped when its work ran out. Without restart, run would return at once and a
  // wrongly queued second resumption would go unnoticed.
  io.restart();
  io.run();
  EXPECT_EQ(seen, std::vector<int>{-1});
}

TEST(AwaitCallback, OnlyTheFirstCompletionCounts) {
  asio::io_context io;
  std::vector<int> seen;
  auto waiter = [&]() -> asio::awaitable<void> {
    auto twice = [](auto complete) {
      // Both calls happen before the starting function has returned, so the first value must be
      // kept until the coroutine can take it.
      complete(1);
      complete(2);
    };
    seen.push_back(co_await await_callback<int>(std::move(twice)));
  };
  asio::co_spawn(io, waiter(), asio::detached);
  io.run();
  EXPECT_EQ(seen, std::vector<int>{1});
}

}  // namespace
}  // namespace velmora
