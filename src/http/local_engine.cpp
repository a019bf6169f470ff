#include "http/local_engine.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/easy_transfer.h"
#include "http/local_transfers.h"

namespace asio = boost::asio;

namespace velmora::http::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Every member is touched only by the thread that runs the context, except
// `stopped_`, and stop(), which runs at the context's shutdown when no thread
// runs it. Handlers capture `this`: they run only while the context runs, and
// the context's service keeps the engine alive as long as the context lives.
class Engine final : public LocalEngine, public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(asio::io_context& context);
  ~Engine() override;

  bool usable() const { return multi_ != nullptr; }

  void add(std::shared_ptr<TransferState> state) override;
  void resume(std::shared_ptr<TransferState> state) override;
  void remove(std::shared_ptr<TransferState> state) override;
  void drain();
  // The context's shutdown: transfers still running fail, the pooled
  // connections close, and every Asio object goes while the reactor is there.
  void stop();

 private:
  // One socket curl asked about. A socket curl opened through on_open stays
  // registered with the reactor until curl closes it through on_close: curl
  // says CURL_POLL_REMOVE when a transfer ends although the connection waits in
  // its pool for the next one, so that only drops the interest. Other sockets
  // (the threaded resolver's) are registered while curl watches them.
  struct Socket {
    std::uint64_t serial = 0;  // tells a handler whether its socket is still this one
    bool owned = false;
    int wanted = 0;        // CURL_POLL_IN / CURL_POLL_OUT bits curl waits for now
    bool reading = false;  // a read wait is pending
    bool writing = false;  // a write wait is pending
    std::optional<asio::posix::stream_descriptor> descriptor;
  };
  using Sockets = std::unordered_map<curl_socket_t, Socket>;

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* user);
  static curl_socket_t on_open(void* user, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* user, curl_socket_t fd);

  bool on_own_thread() const { return context_.get_executor().running_in_this_thread(); }
  void add_here(std::shared_ptr<TransferState> state);
  void remove_here(const std::shared_ptr<TransferState>& state);
  void resume_here(const std::shared_ptr<TransferState>& state);

  void socket_wanted(curl_socket_t fd, int what);
  void socket_opened(curl_socket_t fd);
  void socket_closing(curl_socket_t fd);
  void forget(Sockets::iterator it);
  void arm(curl_socket_t fd, Socket& socket);
  void ready(curl_socket_t fd, std::uint64_t serial, int direction, const boost::system::error_code& ec);

  void timer_wanted(long timeout_ms);
  void arm_timer(Clock::time_point due);
  void timer_fired();

  // One pass of curl over `fd` (or its timers), then settle().
  void drive(curl_socket_t fd, int mask);
  // After any call into curl: ends the finished transfers, wakes their
  // consumers, and posts the pass curl asked for with a zero timeout.
  void settle();
  void schedule_kick();
  bool quiet() const { return draining_ && active_.empty(); }
  void quiesce_if_idle();

  asio::io_context& context_;
  CURLM* multi_ = nullptr;
  std::atomic<bool> stopped_{false};

  ActiveTransfers active_;
  std::vector<std::shared_ptr<TransferState>> wakes_;  // consumers to wake after this pass
  Sockets sockets_;
  std::uint64_t serials_ = 0;

  // One timer for every transfer. It is only moved earlier: a later deadline
  // lets the armed expiry come early, and the expiry then asks curl for the
  // real one (asio's timers share one timerfd per reactor, reset whenever the
  // earliest timer changes).
  std::optional<asio::steady_timer> timer_;
  std::optional<Clock::time_point> timer_due_;  // when the armed wait expires
  std::uint64_t timer_arms_ = 0;                // tells a handler whether it is the current wait
  bool kick_owed_ = false;                      // curl asked for a pass now
  bool kick_posted_ = false;

  bool draining_ = false;
  bool quiesced_ = false;  // the waits were cancelled for the drain
};

class EngineService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  // Only enable_local_transfers makes this service, always for an io_context.
  explicit EngineService(asio::execution_context& owner)
      : service(owner), engine_(std::make_shared<Engine>(static_cast<asio::io_context&>(owner))) {}

  const std::shared_ptr<Engine>& engine() const { return engine_; }

 private:
  void shutdown() override { engine_->stop(); }

  std::shared_ptr<Engine> engine_;
};

Engine::Engine(asio::io_context& context) : context_(context) {
  // The timer and a descriptor set their services (and the reactor) up before
  // this engine's service is added, so the context shuts them down after it.
  timer_.emplace(context);
  { asio::posix::stream_descriptor probe(context); }
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return;
  configure_multi(multi_);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

Engine::~Engine() {
  // stop() ran at the context's shutdown; this only covers a service never shut down.
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

// ---- transfers ----

void Engine::add(std::shared_ptr<TransferState> state) {
  if (!on_own_thread()) {
    asio::post(context_,
               [self = shared_from_this(), state = std::move(state)]() mutable { self->add_here(std::move(state)); });
    return;
  }
  add_here(std::move(state));
}

void Engine::add_here(std::shared_ptr<TransferState> state) {
  if (stopped_.load(std::memory_order_acquire)) {
    drop_transfer(*state, make_error("HTTP client was shut down", ErrorKind::io));
    return;
  }
  bool cancelled;
  {
    std::lock_guard lock(state->mu);
    cancelled = state->cancelled;
  }
  if (cancelled) {  // cancelled on another thread before it got here
    drop_transfer(*state, make_error("Request cancelled", ErrorKind::cancelled));
    return;
  }
  CURL* easy = state->easy;
  // The connection remembers these: curl closes it through on_close whichever
  // transfer is running then, or none.
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    drop_transfer(*state, make_error("Could not start the HTTP transfer", ErrorKind::io));
    return;
  }
  state->wake_list = &wakes_;
  active_.emplace(easy, std::move(state));
  if (quiesced_) {
    // The drain stopped the waits and the timer; they serve this transfer again.
    quiesced_ = false;
    for (auto& [fd, socket] : sockets_) {
      if (socket.descriptor) arm(fd, socket);
    }
    long ms = -1;
    curl_multi_timeout(multi_, &ms);
    if (ms > 0) arm_timer(Clock::now() + std::chrono::milliseconds(ms));
  }
  // Started here: a pooled connection carries the request out before start() returns.
  drive(CURL_SOCKET_TIMEOUT, 0);
}

void Engine::remove(std::shared_ptr<TransferState> state) {
  if (stopped_.load(std::memory_order_acquire)) return;
  if (!on_own_thread()) {
    asio::post(context_, [self = shared_from_this(), state = std::move(state)] { self->remove_here(state); });
    return;
  }
  remove_here(state);
}

void Engine::remove_here(const std::shared_ptr<TransferState>& state) {
  if (stopped_.load(std::memory_order_acquire) || state->easy == nullptr) return;
  auto it = active_.find(state->easy);
  if (it == active_.end() || it->second != state) return;
  CURL* easy = state->easy;
  active_.erase(it);
  // Removing an unfinished transfer closes its connection: the upstream sees it.
  curl_multi_remove_handle(multi_, easy);
  drop_transfer(*state, make_error("Request cancelled", ErrorKind::cancelled));
  settle();
}

void Engine::resume(std::shared_ptr<TransferState> state) {
  if (stopped_.load(std::memory_order_acquire)) return;
  if (!on_own_thread()) {
    asio::post(context_, [self = shared_from_this(), state = std::move(state)] { self->resume_here(state); });
    return;
  }
  resume_here(state);
}

void Engine::resume_here(const std::shared_ptr<TransferState>& state) {
  // A handle already finished or removed has nothing to resume.
  if (stopped_.load(std::memory_order_acquire) || state->easy == nullptr) return;
  auto it = active_.find(state->easy);
  if (it == active_.end() || it->second != state) return;
  curl_easy_pause(state->easy, CURLPAUSE_CONT);  // may hand the held-back bytes over here
  settle();
}

void Engine::drive(curl_socket_t fd, int mask) {
  if (fd == CURL_SOCKET_TIMEOUT) kick_owed_ = false;
  int running = 0;
  curl_multi_socket_action(multi_, fd, mask, &running);
  settle();
}

void Engine::settle() {
  collect_finished(multi_, active_, wakes_);
  for (auto& state : wakes_) state->wake_now();
  wakes_.clear();
  if (kick_owed_) schedule_kick();
  quiesce_if_idle();
}

void Engine::schedule_kick() {
  if (kick_posted_) return;
  kick_posted_ = true;
  asio::post(context_, [this] {
    kick_posted_ = false;
    if (kick_owed_ && !stopped_.load(std::memory_order_relaxed)) drive(CURL_SOCKET_TIMEOUT, 0);
  });
}

void Engine::drain() {
  draining_ = true;
  quiesce_if_idle();
}

void Engine::quiesce_if_idle() {
  if (!quiet() || quiesced_) return;
  quiesced_ = true;
  for (auto& [fd, socket] : sockets_) {
    boost::system::error_code ignored;
    if (socket.descriptor && (socket.reading || socket.writing)) socket.descriptor->cancel(ignored);
  }
  timer_->cancel();
}

void Engine::stop() {
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  for (auto& [easy, state] : active_) {
    curl_multi_remove_handle(multi_, easy);
    drop_transfer(*state, make_error("HTTP client was shut down", ErrorKind::io));
  }
  active_.clear();
  wakes_.clear();
  // Closes the pooled connections, through on_close.
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  for (auto it = sockets_.begin(); it != sockets_.end();) forget(it++);
  timer_.reset();
}

// ---- sockets ----

int Engine::on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  static_cast<Engine*>(user)->socket_wanted(fd, what);
  return 0;
}

curl_socket_t Engine::on_open(void* user, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<Engine*>(user)->socket_opened(fd);
  return fd;
}

int Engine::on_close(void* user, curl_socket_t fd) {
  static_cast<Engine*>(user)->socket_closing(fd);
  return 0;
}

void Engine::socket_opened(curl_socket_t fd) {
  // An entry left for this number belongs to a descriptor closed without our
  // knowing (the resolver's): the number names the new socket now.
  auto stale = sockets_.find(fd);
  if (stale != sockets_.end()) forget(stale);
  Socket& socket = sockets_[fd];
  socket.serial = ++serials_;
  socket.owned = true;
}

void Engine::socket_closing(curl_socket_t fd) {
  auto it = sockets_.find(fd);
  if (it != sockets_.end() && it->second.descriptor) {
    // Closing through the descriptor leaves the reactor's registration to the
    // kernel and fails its pending waits, whose handlers find no socket.
    boost::system::error_code ignored;
    it->second.descriptor->close(ignored);
    sockets_.erase(it);
    return;
  }
  if (it != sockets_.end()) sockets_.erase(it);
  ::close(fd);
}

void Engine::forget(Sockets::iterator it) {
  // Released, not closed: curl closes the descriptor itself.
  if (it->second.descriptor) it->second.descriptor->release();
  sockets_.erase(it);
}

void Engine::socket_wanted(curl_socket_t fd, int what) {
  if (what == CURL_POLL_REMOVE) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    if (it->second.owned) {
      // A pending wait stays: it ends when the socket turns ready and is not armed again.
      it->second.wanted = 0;
    } else {
      forget(it);
    }
    return;
  }
  Socket& socket = sockets_[fd];
  if (socket.serial == 0) socket.serial = ++serials_;
  socket.wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
  if (!socket.descriptor) {
    boost::system::error_code ec;
    socket.descriptor.emplace(context_);
    socket.descriptor->assign(fd, ec);
    if (ec) {
      // The reactor cannot watch it: curl hears of an error on it rather than waiting for ever.
      socket.descriptor.reset();
      asio::post(context_, [this, fd] {
        if (!stopped_.load(std::memory_order_relaxed)) drive(fd, CURL_CSELECT_ERR);
      });
      return;
    }
  }
  arm(fd, socket);
}

void Engine::arm(curl_socket_t fd, Socket& socket) {
  if (quiet()) return;
  const std::uint64_t serial = socket.serial;
  if ((socket.wanted & CURL_POLL_IN) != 0 && !socket.reading) {
    socket.reading = true;
    socket.descriptor->async_wait(
        asio::posix::stream_descriptor::wait_read,
        [this, fd, serial](const boost::system::error_code& ec) { ready(fd, serial, CURL_POLL_IN, ec); });
  }
  if ((socket.wanted & CURL_POLL_OUT) != 0 && !socket.writing) {
    socket.writing = true;
    socket.descriptor->async_wait(
        asio::posix::stream_descriptor::wait_write,
        [this, fd, serial](const boost::system::error_code& ec) { ready(fd, serial, CURL_POLL_OUT, ec); });
  }
}

void Engine::ready(curl_socket_t fd, std::uint64_t serial, int direction, const boost::system::error_code& ec) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end() || it->second.serial != serial) return;  // closed or replaced meanwhile
  Socket& socket = it->second;
  (direction == CURL_POLL_IN ? socket.reading : socket.writing) = false;
  if (ec == asio::error::operation_aborted || stopped_.load(std::memory_order_relaxed)) return;
  if ((socket.wanted & direction) == 0) return;  // curl arms it again when it asks again
  int mask = direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
  if (ec) mask |= CURL_CSELECT_ERR;
  drive(fd, mask);
  // curl calls on_socket only when its interest changes: a wait that ended is armed again here.
  it = sockets_.find(fd);
  if (!ec && it != sockets_.end() && it->second.serial == serial) arm(fd, it->second);
}

// ---- timer ----

int Engine::on_timer(CURLM*, long timeout_ms, void* user) {
  static_cast<Engine*>(user)->timer_wanted(timeout_ms);
  return 0;
}

void Engine::timer_wanted(long timeout_ms) {
  if (timeout_ms < 0) return;  // an armed expiry stays; coming early, it only asks curl again
  if (timeout_ms == 0) {
    kick_owed_ = true;  // settle() posts the pass: curl is running now
    return;
  }
  arm_timer(Clock::now() + std::chrono::milliseconds(timeout_ms));
}

void Engine::arm_timer(Clock::time_point due) {
  if (quiet() || (timer_due_ && *timer_due_ <= due)) return;
  timer_due_ = due;
  timer_->expires_at(due);
  timer_->async_wait([this, arm = ++timer_arms_](const boost::system::error_code& ec) {
    if (arm != timer_arms_) return;  // moved earlier since
    timer_due_.reset();
    if (!ec && !stopped_.load(std::memory_order_relaxed)) timer_fired();
  });
}

void Engine::timer_fired() {
  // curl reports a deadline only when it changes, so the expiry asks for it.
  long ms = -1;
  curl_multi_timeout(multi_, &ms);
  if (ms > 0) {
    arm_timer(Clock::now() + std::chrono::milliseconds(ms));  // came early: nothing is due yet
    return;
  }
  if (ms < 0) return;
  drive(CURL_SOCKET_TIMEOUT, 0);
  ms = -1;
  curl_multi_timeout(multi_, &ms);
  if (ms > 0) arm_timer(Clock::now() + std::chrono::milliseconds(ms));
}

}  // namespace

std::shared_ptr<LocalEngine> LocalEngine::of(const asio::any_io_executor& executor) {
  if (!executor) return nullptr;
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<EngineService>(context)) return nullptr;
  const std::shared_ptr<Engine>& engine = asio::use_service<EngineService>(context).engine();
  if (!engine->usable()) return nullptr;  // no multi handle: the client's curl thread serves
  return engine;
}

}  // namespace velmora::http::detail

namespace velmora::http {

void enable_local_transfers(asio::io_context& context) {
  asio::use_service<detail::EngineService>(static_cast<asio::execution_context&>(context));
}

void drain_local_transfers(asio::io_context& context) {
  if (!asio::has_service<detail::EngineService>(context)) return;
  std::shared_ptr<detail::Engine> engine =
      asio::use_service<detail::EngineService>(static_cast<asio::execution_context&>(context)).engine();
  asio::post(context, [engine] { engine->drain(); });
}

}  // namespace velmora::http
