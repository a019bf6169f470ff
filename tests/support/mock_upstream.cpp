/*
 * Runs a scripted HTTP/1.1 server on one background thread. Two coroutines share each accepted
 * connection: one reads bytes into a buffer, the other cuts requests from it, records them and
 * plays the script's steps as the answer. The reader wakes its partner by cancelling a timer. Test
 * threads set scripts and read the records under a mutex, and wait on a condition variable for
 * requests or closes.
 */
#include "support/mock_upstream.h"

#include <pthread.h>
#include <time.h>

#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace velmora::test_support {
namespace {

// Errors come back as values in a tuple instead of exceptions, so a closed socket or a cancelled
// timer is an ordinary result.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::string hex(std::size_t n) {
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  return std::string(buf, p);
}

std::string reason_for(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

bool iequals(std::string_view a, std::string_view b) {
  return http::header_name_equals(a, b);
}

}  // namespace

Step Step::send(std::string raw) {
  return Step{Kind::send, std::move(raw), {}, 0};
}
Step Step::pause(std::chrono::milliseconds d) {
  return Step{Kind::pause, {}, d, 0};
}
Step Step::close() {
  return Step{Kind::close, {}, {}, 0};
}
Step Step::hang() {
  return Step{Kind::hang, {}, {}, 0};
}
Step Step::chunk(std::string_view data) {
  // The size is in hexadecimal: 26 bytes of data are framed as "1a", CRLF, the data, CRLF. Empty
  // data gives the same bytes as last_chunk() and so ends the body.
  return send(hex(data.size()) + "\r\n" + std::string(data) + "\r\n");
}
Step Step::last_chunk() {
  return send("0\r\n\r\n");
}
Step Step::repeat_chunk(std::string data, std::size_t count) {
  // Stores the data once with a count, so a very long body takes little memory.
  return Step{Kind::repeat_chunk, std::move(data), {}, count};
}
Step Step::await_requests(std::size_t count) {
  return Step{Kind::await_requests, {}, {}, count};
}

Step head(int status, const http::Headers& headers, bool chunked) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_for(status) + "\r\n";
  for (const auto& h : headers) out += h.name + ": " + h.value + "\r\n";
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  return Step::send(std::move(out));
}

// Head and body go out as one step. The length is appended to the caller's headers, so they should
// not carry one already.
Script reply(int status, const http::Headers& headers, std::string_view body) {
  http::Headers all = headers;
  all.push_back({"Content-Length", std::to_string(body.size())});
  Step h = head(status, all, false);
  return {Step::send(h.bytes + std::string(body))};
}

// State shared between the owner and the io thread. Connections are used by the coroutines alone,
// all on that one thread, so their fields need no lock.
struct MockUpstream::Impl : std::enable_shared_from_this<MockUpstream::Impl> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable cv;
  Script script = reply(200, {}, "");
  std::function<Script(const RecordedRequest&)> handler;
  std::vector<RecordedRequest> recorded;
  int accepted = 0;
  int closes = 0;
  // Atomic, so a test can read it mid-stream without taking the mutex.
  std::atomic<std::uint64_t> streamed{0};

  struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)), wake(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer wake;  // cancelled whenever the reader sees data or the close
    std::string buffer;
    bool peer_closed = false;  // the reader saw the end: the client closed, or we did
    bool self_closed = false;  // a close step ended it, which is no close of the client's
    int number = 0;
  };
  // Sessions held by an await_requests step; only the io thread touches this.
  std::vector<std::weak_ptr<Conn>> awaiting;

  std::size_t request_count() const {
    std::lock_guard lock(mu);
    return recorded.size();
  }

  // A handler wins over the script. It runs on the io thread with `mu` held, so it must not call
  // the server's methods that lock `mu`, and every connection waits while it runs.
  Script script_for(const RecordedRequest& req) {
    std::lock_guard lock(mu);
    return handler ? handler(req) : script;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
      if (ec) co_return;
      auto conn = std::make_shared<Conn>(std::move(socket));
      {
        std::lock_guard lock(mu);
        conn->number = ++accepted;
      }
      // Both coroutines own the connection, which lives until the later one ends.
      asio::co_spawn(io, read_loop(conn), asio::detached);
      asio::co_spawn(io, session(conn), asio::detached);
    }
  }

  // Keeps reading while the session plays its steps, so a close by the client is noticed even
  // during a pause or a hang.
  asio::awaitable<void> read_loop(std::shared_ptr<Conn> conn) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(buf), kAsTuple);
      if (ec) break;
      conn->buffer.append(buf, n);
      conn->wake.cancel();
    }
    // A read error of whatever kind, end of stream included, counts as the client's close unless a
    // close step caused it.
    if (!conn->peer_closed && !conn->self_closed) {
      std::lock_guard lock(mu);
      ++closes;
      cv.notify_all();
    }
    conn->peer_closed = true;
    conn->wake.cancel();
  }

  // Waits for the reader to report something (data or the close).
  static asio::awaitable<void> wait_wake(Conn& conn, asio::steady_timer::time_point until) {
    // Reaching the deadline and being cancelled look the same to the caller, which must test its
    // condition again in a loop. No wake is lost between that test and the wait, because the io
    // thread is not given up in between.
    conn.wake.expires_at(until);
    co_await conn.wake.async_wait(kAsTuple);
  }

  // Parses one complete request from the front of the buffer, or nullopt.
  static std::optional<RecordedRequest> take_request(Conn& conn) {
    // The buffer stays untouched until head and body are both complete, so a request arriving in
    // pieces is parsed afresh after each wake.
    const auto end = conn.buffer.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::string_view head(conn.buffer.data(), end);
    RecordedRequest req;
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    // The target lies between the first and the last space: "POST /v1/x HTTP/1.1" gives "POST" and
    // "/v1/x".
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t content_length = 0;
    // Without headers there is no line break inside the head, and the loop below is skipped.
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      std::string_view line = head.substr(pos, next - pos);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        req.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
        if (iequals(line.substr(0, colon), "content-length")) {
          std::from_chars(value.data(), value.data() + value.size(), content_length);
        }
      }
      pos = next + 2;
    }
    // The 4 is the blank line's two CRLFs: a head of 50 bytes with a body of 20 needs 74 bytes in
    // the buffer.
    const std::size_t total = end + 4 + content_length;
    if (conn.buffer.size() < total) return std::nullopt;
    req.body = conn.buffer.substr(end + 4, content_length);
    req.connection = conn.number;
    // Bytes after this request belong to the next one and stay for the next call.
    conn.buffer.erase(0, total);
    return req;
  }

  asio::awaitable<void> session(std::shared_ptr<Conn> conn) {
    for (;;) {
      std::optional<RecordedRequest> req;
      // Buffered requests are taken before the close is looked at, so one sent just before the
      // client closed is still recorded.
      while (!(req = take_request(*conn))) {
        if (conn->peer_closed) co_return;
        co_await wait_wake(*conn, asio::steady_timer::time_point::max());
      }
      // Chosen before the request is recorded: once wait_for_requests() has seen a request, a new
      // script affects only later ones.
      Script steps = script_for(*req);
      {
        std::lock_guard lock(mu);
        recorded.push_back(*req);
        cv.notify_all();
      }
      // Sessions parked in an await_requests step, on whichever connection, check the new count.
      for (const auto& held : awaiting) {
        if (auto c = held.lock()) c->wake.cancel();
      }
      for (const Step& step : steps) {
        if (conn->peer_closed) co_return;
        switch (step.kind) {
          case Step::Kind::send: {
            auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(step.bytes), kAsTuple);
            if (ec) co_return;
            break;
          }
          case Step::Kind::repeat_chunk: {
            const std::string framed = hex(step.bytes.size()) + "\r\n" + step.bytes + "\r\n";
            for (std::size_t i = 0; i < step.count; ++i) {
              auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(framed), kAsTuple);
              if (ec) co_return;
              // Counts data without the chunk framing, after each write completes: three chunks of
              // 1000 bytes add 3000.
              streamed += step.bytes.size();
            }
            break;
          }
          case Step::Kind::pause: {
            const auto until = asio::steady_timer::clock_type::now() + step.delay;
            // Arriving data also wakes this wait, so it resumes towards the same deadline; only
            // the close cuts the pause short.
            while (!conn->peer_closed && asio::steady_timer::clock_type::now() < until) {
              co_await wait_wake(*conn, until);
            }
            break;
          }
          case Step::Kind::close: {
            boost::system::error_code ignored;
            // Lingering for zero seconds makes the close a TCP reset instead of an orderly end.
            conn->socket.set_option(asio::socket_base::linger(true, 0), ignored);
            // The close aborts the read in progress; this keeps read_loop from counting it as the
            // client's.
            conn->self_closed = true;
            conn->socket.close(ignored);
            co_return;
          }
          case Step::Kind::await_requests: {
            awaiting.push_back(conn);
            // The count covers the whole server and includes the request being answered: 1 passes
            // at once, 2 needs one more request, on this or another connection.
            while (!conn->peer_closed && request_count() < step.count) {
              co_await wait_wake(*conn, asio::steady_timer::time_point::max());
            }
            std::erase_if(awaiting, [&](const std::weak_ptr<Conn>& w) { return w.expired() || w.lock() == conn; });
            break;
          }
          case Step::Kind::hang:
            while (!conn->peer_closed) {
              co_await wait_wake(*conn, asio::steady_timer::time_point::max());
            }
            co_return;
        }
      }
    }
  }
};

MockUpstream::MockUpstream(std::string bind_address)
    : impl_(std::make_shared<Impl>()), address_(std::move(bind_address)) {
  tcp::endpoint ep(asio::ip::make_address(address_), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  // Listening starts before the constructor returns, so a client may connect at once and wait in
  // the backlog until the thread accepts it.
  impl_->acceptor.listen(512);
  // The bind asked for port 0, so the port the system picked is read back here.
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

MockUpstream::~MockUpstream() {
  // The pending accept would keep run() going and the join waiting, so the loop is stopped first.
  // Unfinished scripts are abandoned.
  impl_->io.stop();
  impl_->thread.join();
}

void MockUpstream::set_script(Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
  // Cleared because a handler left in place would win over the new script.
  impl_->handler = nullptr;
}

void MockUpstream::set_handler(std::function<Script(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::string MockUpstream::url(std::string_view path) const {
  const bool v6 = address_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> MockUpstream::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::size_t MockUpstream::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded.size();
}

int MockUpstream::connections_accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

int MockUpstream::peer_closes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closes;
}

// Counts from the server's start, not from this call, so earlier closes can satisfy it at once.
// Returns false when the time runs out first.
bool MockUpstream::wait_for_peer_closes(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closes >= n; });
}

// Processor time used by the io thread alone; time it spends blocked does not count. Zero when its
// clock cannot be read.
std::chrono::nanoseconds MockUpstream::cpu_time() const {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(impl_->thread.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) {
    return std::chrono::nanoseconds(0);
  }
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// `n` is a total since the start as well, not a number of further requests.
bool MockUpstream::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

std::uint64_t MockUpstream::streamed_bytes() const {
  return impl_->streamed.load();
}

}  // namespace velmora::test_support
