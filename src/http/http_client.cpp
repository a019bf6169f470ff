/*
 * Turns requests into running transfers and lets coroutines wait on them. start() checks and
 * prepares a request, gives its state to an engine and returns a Transfer sharing that state.
 * head() and next_chunk() loop: under the state's mutex they take what is ready and note the
 * generation, then sleep in wait_for_change until that number moves, and look again. A wake posts
 * the coroutine's handler to its own executor, so consumer code does not run inside the engine's
 * call.
 */
#include "http/http_client.h"

#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/thread_block_cache.h"
#include "http/curl_engine.h"
#include "http/easy_transfer.h"
#include "http/local_engine.h"
#include "http/proxy_choice.h"
#include "http/request_check.h"
#include "http/transfer_state.h"

namespace asio = boost::asio;

namespace velmora::http {
namespace detail {

void* Waiter::operator new(std::size_t size) {
  return cached_block(size);
}

void Waiter::operator delete(void* p, std::size_t size) noexcept {
  release_cached_block(p, size);
}

namespace {

using Clock = std::chrono::steady_clock;

// Holds a suspended coroutine's completion handler, and keeps its executor busy
// meanwhile (nothing in Asio's own queues stands for this wait).
template <class Handler>
class AsioWaiter final : public Waiter {
 public:
  explicit AsioWaiter(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

  void complete(WakeReason reason) override {
    auto work = std::move(work_);
    asio::post(work, [h = std::move(handler_), reason]() mutable { std::move(h)(reason); });
  }

 private:
  using WorkExecutor = std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                                          asio::execution::outstanding_work.tracked))>;
  // Declared before work_, whose initializer reads the executor out of it.
  Handler handler_;
  WorkExecutor work_;
};

// Suspends until the state's generation moves past `seen`, the deadline passes,
// or the awaiting coroutine is cancelled. The timer and the cancellation slot are
// armed before the waiter is published, so nothing touches them after the
// coroutine may have resumed; a wake that comes before publication is kept in
// `early_wake`.
asio::awaitable<WakeReason> wait_for_change(std::shared_ptr<TransferState> st, std::uint64_t seen,
                                            std::optional<Clock::time_point> deadline) {
  std::optional<asio::steady_timer> timer;
  if (deadline) timer.emplace(co_await asio::this_coro::executor, *deadline);

  WakeReason reason = co_await asio::async_initiate<decltype(asio::use_awaitable), void(WakeReason)>(
      [&st, &timer, seen](auto handler) {
        using Handler = decltype(handler);
        // Stays 0 when the state changed between the caller's look and this lock; the handler is
        // then completed at once instead of waiting for a change that already happened.
        std::uint64_t id = 0;
        {
          std::lock_guard lock(st->mu);
          if (st->generation == seen) {
            id = ++st->next_waiter_id;
            st->waiter_id = id;
            // A wake left over from an earlier wait would end this one at once.
            st->early_wake.reset();
          }
        }
        if (id == 0) {
          AsioWaiter<Handler>(std::move(handler)).complete(WakeReason::changed);
          return;
        }
        // Fetched while the handler is still here; it moves into the waiter further down.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([st, id](asio::cancellation_type) { st->wake_if(id, WakeReason::aborted); });
        }
        if (timer) {
          // Cancelling the timer reports an error and wakes nobody. The id ties the wake to this
          // wait, because an expiry already queued when the timer is cancelled still arrives
          // without an error.
          timer->async_wait([st, id](const boost::system::error_code& ec) {
            if (!ec) st->wake_if(id, WakeReason::timed_out);
          });
        }
        auto waiter = std::make_unique<AsioWaiter<Handler>>(std::move(handler));
        WakeReason now = WakeReason::changed;
        {
          std::lock_guard lock(st->mu);
          // Second look, since the lock was free while the timer and slot were armed. Publishing
          // the waiter after a change had slipped in could leave the coroutine asleep with data
          // ready.
          if (st->generation == seen && !st->early_wake) {
            st->waiter = std::move(waiter);
            return;
          }
          // A change wins over an early timeout or abort: with seen 4 and generation now 5 the
          // reason stays changed, and the caller looks at the state again.
          if (st->generation == seen) now = *st->early_wake;
        }
        waiter->complete(now);
      },
      asio::use_awaitable);

  if (timer) timer->cancel();
  co_return reason;
}

// A deadline past the clock's range is no deadline (the sum would overflow).
std::optional<Clock::time_point> deadline_after(std::optional<std::chrono::milliseconds> d) {
  if (!d) return std::nullopt;
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (*d >= room) return std::nullopt;
  // Zero or a negative duration gives a time no later than now, so callers take what is ready and
  // otherwise time out without suspending.
  return now + *d;
}

Error cancelled_error() {
  return make_error("Request cancelled", ErrorKind::cancelled);
}

std::once_flag curl_global_once;
CURLcode curl_global_status = CURLE_OK;

Status init_curl_once() {
  // The outcome is kept for the whole process: a failed setup is not retried, and later clients
  // get the same error.
  std::call_once(curl_global_once, [] { curl_global_status = curl_global_init(CURL_GLOBAL_ALL); });
  if (curl_global_status != CURLE_OK) {
    return make_error(curl_easy_strerror(curl_global_status), ErrorKind::io);
  }
  return ok_status();
}

Status check_proxy_url(const std::string& url) {
  if (url.empty()) return make_error("Custom proxy URL is empty", ErrorKind::invalid_argument);
  CURLU* u = curl_url();
  if (u == nullptr) return make_error("Could not create the HTTP client", ErrorKind::io);
  // Only tests that the URL parses; the result is thrown away. The flag lets a URL without a
  // scheme pass, such as proxyhost:3128.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return make_error(curl_url_strerror(rc), ErrorKind::invalid_argument);
  return ok_status();
}

}  // namespace
}  // namespace detail

using detail::Clock;
using detail::WakeReason;

// ---- Transfer ----

Transfer::Transfer(std::shared_ptr<detail::TransferState> state, std::shared_ptr<detail::TransferDriver> engine)
    : state_(std::move(state)), engine_(std::move(engine)) {}

Transfer::~Transfer() {
  cancel();
}

// Leaves the source without a state, so its destructor's cancel() does nothing to the request that
// moved.
Transfer::Transfer(Transfer&& other) noexcept = default;

Transfer& Transfer::operator=(Transfer&& other) noexcept {
  // Without this test, assigning a transfer to itself would cancel its own request.
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
    engine_ = std::move(other.engine_);
  }
  return *this;
}

void Transfer::cancel() {
  if (!state_) return;
  std::unique_ptr<detail::Waiter> wake;
  {
    std::lock_guard lock(state_->mu);
    if (state_->finished || state_->cancelled) return;
    state_->cancelled = true;
    // The waiter is taken out under the lock but completed after it is released.
    wake = state_->changed_locked();
  }
  // Called without the lock, because a local engine on its own thread ends the transfer inside
  // this call.
  engine_->remove(state_);
  if (wake) wake->complete(WakeReason::changed);
}

TransferStats Transfer::stats() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->stats;
}

asio::awaitable<Result<ResponseHead>> Transfer::head(std::optional<std::chrono::milliseconds> deadline) {
  auto st = state_;
  if (!st) co_return make_error("No transfer", ErrorKind::invalid_argument);
  const auto until = detail::deadline_after(deadline);
  for (;;) {
    std::optional<Result<ResponseHead>> ready;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(st->mu);
      if (st->cancelled) {
        ready = detail::cancelled_error();
      } else if (st->head_taken) {
        ready = make_error("The response head was already taken", ErrorKind::invalid_argument);
      } else if (st->head) {
        // Handed over, not copied: its consumer is the only reader.
        ready = std::move(*st->head);
        // st->head still counts as set after the move, so this flag, tested before it, keeps a
        // second call from getting an emptied head.
        st->head_taken = true;
      } else if (st->finished) {
        ready = st->failure ? *st->failure : make_error("No response head", ErrorKind::io);
      }
      // Read under the same lock as the checks above, so a change made after unlocking shows up as
      // a different generation and is not missed.
      seen = st->generation;
    }
    if (ready) co_return std::move(*ready);
    // Tested after the look at the state, so a head that arrived right at the deadline is still
    // returned.
    if (until && Clock::now() >= *until) {
      co_return make_error("Timed out waiting for the response head", ErrorKind::timeout);
    }
    // Both a change and a timeout go round the loop again; the checks above decide what to return.
    if (co_await detail::wait_for_change(st, seen, until) == WakeReason::aborted) {
      co_return detail::cancelled_error();
    }
  }
}

asio::awaitable<Result<std::optional<std::string>>> Transfer::next_chunk(
    std::optional<std::chrono::milliseconds> idle) {
  // Both handles are copied before the first suspension: the transfer may be
  // moved from while this coroutine waits.
  auto st = state_;
  auto engine = engine_;
  if (!st) co_return make_error("No transfer", ErrorKind::invalid_argument);
  const auto until = detail::deadline_after(idle);
  for (;;) {
    std::optional<Result<std::optional<std::string>>> ready;
    bool resume = false;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(st->mu);
      if (st->cancelled) {
        ready = detail::cancelled_error();
      } else if (!st->chunks.empty()) {
        std::string chunk = st->chunks.pop();
        st->stats.queued_bytes -= chunk.size();
        // Half the mark, not the mark itself, so reading does not stop and start at each chunk.
        // With a mark of 262144 and 140000 bytes queued, taking 16384 leaves 123616, under 131072,
        // and reading resumes.
        if (st->paused && st->stats.queued_bytes <= st->high_water / 2) {
          st->paused = false;
          resume = true;
        }
        ready = std::optional<std::string>(std::move(chunk));
      } else if (st->finished) {
        // Reached only with the queue empty, so queued chunks come out before the error. Failure
        // and end of body both stay in the state, and later calls return them again.
        if (st->failure) {
          ready = *st->failure;
        } else {
          ready = std::optional<std::string>();
        }
      }
      seen = st->generation;
    }
    // Outside the lock, because a local engine may deliver the held-back bytes during this call.
    if (resume) engine->resume(st);
    if (ready) co_return std::move(*ready);
    if (until && Clock::now() >= *until) {
      co_return make_error("Timed out waiting for the response body", ErrorKind::timeout);
    }
    if (co_await detail::wait_for_change(st, seen, until) == WakeReason::aborted) {
      co_return detail::cancelled_error();
    }
  }
}

// ---- HttpClient ----

struct HttpClient::Impl {
  ClientOptions options;
  platform::SystemProxySettings system_proxy;
  // Shared with each prepared transfer, so one that outlives the client can still return its
  // handle.
  std::shared_ptr<detail::HandlePool> handles = std::make_shared<detail::HandlePool>();
  std::shared_ptr<detail::CurlEngine> engine;

  Result<std::shared_ptr<detail::TransferState>> prepare(Request request) const;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const ClientOptions& HttpClient::options() const {
  return impl_->options;
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(ClientOptions options) {
  RETURN_IF_ERROR(detail::init_curl_once());
  if (options.proxy_mode == ProxyMode::custom) {
    RETURN_IF_ERROR(detail::check_proxy_url(options.proxy_url));
  }
  // Half of 1 rounds down to 0, so such a client resumes a paused transfer once its queue is
  // empty.
  if (options.body_high_water_bytes == 0) options.body_high_water_bytes = 1;
  auto impl = std::make_unique<Impl>();
  // Must come before options is moved below. Requests use this stored view, so later changes to
  // the environment do not reach this client.
  impl->system_proxy = options.system_proxy ? *options.system_proxy : platform::read_system_proxy();
  impl->options = std::move(options);
  ASSIGN_OR_RETURN(impl->engine, detail::CurlEngine::start());
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<std::shared_ptr<detail::TransferState>> HttpClient::Impl::prepare(Request request) const {
  RETURN_IF_ERROR(check_request(request));
  detail::EasySetup setup;
  // Chosen per request from the scheme of its URL, so this has to run before the request is moved
  // into the state.
  ProxyChoice proxy = choose_proxy(options.proxy_mode, options.proxy_url, system_proxy, http_scheme_of(request.url));
  setup.proxy = std::move(proxy.proxy);
  setup.no_proxy = std::move(proxy.no_proxy);
  setup.ca_file = options.ca_file;
  setup.connect_timeout_ms = static_cast<long>(options.connect_timeout.count());

  auto state = std::make_shared<detail::TransferState>();
  state->request = std::move(request);
  state->high_water = options.body_high_water_bytes;
  RETURN_IF_ERROR(detail::prepare_transfer(*state, setup, handles));
  return state;
}

Result<Transfer> HttpClient::start(Request request) {
  ASSIGN_OR_RETURN(std::shared_ptr<detail::TransferState> state, impl_->prepare(std::move(request)));
  // The engine and the returned Transfer each hold the state, so it outlasts whichever lets go
  // first.
  impl_->engine->add(state);
  return Transfer(std::move(state), impl_->engine);
}

Result<Transfer> HttpClient::start(Request request, const asio::any_io_executor& runner) {
  std::shared_ptr<detail::LocalEngine> local = detail::LocalEngine::of(runner);
  if (!local) return start(std::move(request));
  ASSIGN_OR_RETURN(std::shared_ptr<detail::TransferState> state, impl_->prepare(std::move(request)));
  // On the context's own thread this already runs curl once, so the transfer may have progressed
  // or even failed before the caller awaits it; the state keeps the outcome for head().
  local->add(state);
  // Keeps the engine that runs this transfer, so cancel() and resume go there and not to the
  // client's curl thread.
  return Transfer(std::move(state), std::move(local));
}

}  // namespace velmora::http
