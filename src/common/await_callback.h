#pragma once
// Awaiting work that reports through a callback: a blocking call handed to a
// thread pool, or a queue that answers on its own thread. The coroutine resumes
// on its own executor whichever thread calls back.
//
// Include only where a coroutine waits this way: it names Asio.
//
// g++ 12 miscompiles a lambda written as an argument inside a co_await
// expression (it moves from and destroys an object at the wrong address): name
// the lambda first and pass it with std::move.

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

// Calls `start(complete)` and waits until `complete(value)` was called (once,
// from any thread, even inside `start`; later calls are ignored). The coroutine
// resumes later on its own executor, never inside `complete`. With `on_cancel`, a cancellation
// of the awaiting coroutine (through its cancellation slot) resumes it at once
// with that value and the callback's eventual value is dropped; the callback
// must then keep whatever it needs alive by itself.
template <class T, class Start>
boost::asio::awaitable<T> await_callback(Start start, std::optional<T> on_cancel = std::nullopt) {
  namespace asio = boost::asio;
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [start = std::move(start), on_cancel = std::move(on_cancel)](auto handler) mutable {
        using Handler = decltype(handler);
        // The handler's executor counts the wait as outstanding work, so its
        // event loop keeps running until the value arrives.
        using Work = std::decay_t<decltype(asio::prefer(asio::get_associated_executor(handler),
                                                        asio::execution::outstanding_work.tracked))>;
        struct Pending {
          std::mutex mu;
          std::optional<Handler> handler;  // guarded by mu; taken by the first completion
          std::optional<Work> work;        // guarded by mu
        };
        auto pending = std::make_shared<Pending>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        pending->work.emplace(
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked));
        pending->handler.emplace(std::move(handler));
        auto complete = [pending](T value) {
          std::optional<Handler> taken;
          std::optional<Work> work;
          {
            std::lock_guard lock(pending->mu);
            if (!pending->handler) return;
            taken.emplace(std::move(*pending->handler));
            pending->handler.reset();
            work.emplace(std::move(*pending->work));
            pending->work.reset();
          }
          // Posted, never run inline: the caller may hold a lock while it completes.
          asio::post(*work, [h = std::move(*taken), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
        };
        if (on_cancel && slot.is_connected()) {
          slot.assign([complete, value = *on_cancel](asio::cancellation_type) { complete(value); });
        }
        start(complete);
      },
      asio::use_awaitable);
}

// Runs `fn()` (blocking work) on `pool` and returns its value.
template <class Executor, class Fn>
auto run_blocking(Executor pool, Fn fn) -> boost::asio::awaitable<decltype(fn())> {
  using T = decltype(fn());
  return await_callback<T>([pool, fn = std::move(fn)](auto complete) mutable {
    boost::asio::post(pool, [fn = std::move(fn), complete]() mutable { complete(fn()); });
  });
}

}  // namespace velmora
