// One run is a small state machine on a strand: a wait on each pipe (drained
// without blocking whenever it is readable), a 20 ms tick that notices the
// child's exit, and the time limit. The child is only looked at (WNOWAIT)
// until the run ends, so its pid, and with it the process group id, stays
// taken while the group may still have to be killed.

#include "platform/captured_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/await_callback.h"
#include "platform/fd.h"
#include "platform/process_spawn.h"

namespace velmora::platform {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

// Upper bound, scheduling aside, on how late the child's exit is noticed.
constexpr std::chrono::milliseconds kExitTick{20};

// Reads errno itself, so it must be called straight after the failing call.
Error os_error(const char* what) {
  return Error(std::string(what) + ": " + std::strerror(errno), ErrorKind::io);
}

// One output pipe of the child: our read end and the bytes kept so far. `open` turns true once the
// descriptor is assigned and false at end of data or at the time limit.
struct Stream {
  explicit Stream(const Strand& strand) : descriptor(strand) {}
  asio::posix::stream_descriptor descriptor;
  std::string data;
  bool open = false;
};

// Each pending handler holds a shared_ptr to the run, which keeps it alive without an outside
// owner. All state below is touched on the strand, so it needs no mutex. The result is delivered
// once `exited_` is set and both streams are closed, in whichever order these happen.
class CaptureRun : public std::enable_shared_from_this<CaptureRun> {
 public:
  using Complete = std::function<void(Result<CapturedOutput>)>;

  CaptureRun(const asio::any_io_executor& executor, CaptureRequest request)
      : strand_(asio::make_strand(executor)),
        out_(strand_),
        err_(strand_),
        tick_(strand_),
        deadline_(strand_),
        request_(std::move(request)) {}

  CaptureRun(const CaptureRun&) = delete;
  CaptureRun& operator=(const CaptureRun&) = delete;

  // A positive `pid_` here means the handlers were dropped before the run could finish; after a
  // normal end or a failed spawn it is -1 and nothing is killed.
  ~CaptureRun() {
    if (pid_ > 0) kill_and_reap();
  }

  void start(Complete complete) {
    // Moves the start onto the strand, since the caller may be on any thread of the executor.
    asio::dispatch(strand_, [self = shared_from_this(), complete = std::move(complete)]() mutable {
      self->begin(std::move(complete));
    });
  }

 private:
  void begin(Complete complete) {
    complete_ = std::move(complete);
    int out_pipe[2];
    int err_pipe[2];
    // Until the spawn succeeds, each early return closes the descriptors through their Fd owners
    // and leaves `pid_` at -1.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return finish(os_error("Cannot create pipe"));
    Fd out_read(out_pipe[0]);
    Fd out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return finish(os_error("Cannot create pipe"));
    Fd err_read(err_pipe[0]);
    Fd err_write(err_pipe[1]);
    const Fd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_fd.valid()) return finish(os_error("Cannot open /dev/null"));
    // Only our ends: the child's stay blocking, as programs expect.
    if (::fcntl(out_read.get(), F_SETFL, O_NONBLOCK) != 0 || ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK) != 0) {
      return finish(os_error("Cannot configure pipe"));
    }
    SpawnRequest spawn;
    spawn.argv = request_.argv;
    spawn.environment = request_.environment;
    spawn.stdin_fd = null_fd.get();
    spawn.stdout_fd = out_write.get();
    spawn.stderr_fd = err_write.get();
    Result<pid_t> pid = spawn_in_new_session(spawn);
    if (!pid) return finish(std::move(pid).error());
    pid_ = *pid;
    // If we kept these write ends open, the reads would never see end of file and the run could
    // end only by the time limit.
    out_write.close();  // the child's copies are the only writers now
    err_write.close();
    // Ownership passes from the Fd to the Asio descriptor; without release() both would close the
    // same number.
    out_.descriptor.assign(out_read.release());
    out_.open = true;
    err_.descriptor.assign(err_read.release());
    err_.open = true;
    arm(out_);
    arm(err_);
    arm_tick();
    deadline_.expires_after(request_.time_limit);
    deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->on_deadline();
    });
  }

  // A wait fires once, so the handler arms the next one while the pipe is still open. Capturing
  // `stream` by reference is sound because it is a member of the run that `self` keeps alive.
  void arm(Stream& stream) {
    stream.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                 [self = shared_from_this(), &stream](const boost::system::error_code& ec) {
                                   // The wait may already have completed when the deadline closes
                                   // the stream, so `open` is checked as well as the error.
                                   if (ec || self->finished_ || !stream.open) return;
                                   self->drain(stream);
                                   if (stream.open) self->arm(stream);
                                   self->check_done();
                                 });
  }

  // Reads what the pipe holds now; at its end (or a read error) closes it.
  void drain(Stream& stream) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(stream.descriptor.native_handle(), buffer, sizeof buffer);
      if (n > 0) {
        // With a limit of 10, 8 bytes held and 5 read, room is 2 and 3 bytes are dropped. Once the
        // limit is reached room is 0, but reading goes on so that the child does not block on a
        // full pipe.
        const std::size_t room = request_.output_limit - std::min(request_.output_limit, stream.data.size());
        stream.data.append(buffer, std::min(room, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close(stream);
      return;
    }
  }

  // Closing also cancels a pending wait, whose handler then returns on its error code.
  void close(Stream& stream) {
    boost::system::error_code ignored;
    stream.descriptor.close(ignored);
    stream.open = false;
  }

  void arm_tick() {
    tick_.expires_after(kExitTick);
    tick_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->finished_) return;
      // Once set, `exited_` stays set and the tick is not armed again; from then on the pipe
      // handlers or the deadline complete the run.
      if (!self->exited_) self->exited_ = self->has_exited();
      if (!self->exited_) self->arm_tick();
      self->check_done();
    });
  }

  bool has_exited() const {
    siginfo_t info{};
    // With WNOHANG a child still running gives success and leaves `si_pid` at the 0 set above. An
    // interrupted call is retried at the next tick; any other failure counts as exited, so that
    // polling ends.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
    return info.si_pid == pid_;
  }

  // If the child had already exited and only a grandchild held a pipe, check_done() finishes at
  // once. Otherwise the tick is still armed and completes the run later.
  void on_deadline() {
    if (finished_) return;
    timed_out_ = true;
    ::kill(-pid_, SIGKILL);
    // The pipes are closed without waiting for end of file, and output collected so far is not
    // returned.
    close(out_);
    close(err_);
    // The tick reaps the child once the kill has taken effect.
    check_done();
  }

  void check_done() {
    // Called after each event that may have been the last one missing; `finished_` keeps a later
    // event from reaping or reporting twice.
    if (finished_ || !exited_ || out_.open || err_.open) return;
    const ExitStatus status = reap();
    // Cancelled timers release their references to the run; otherwise the deadline would keep it
    // alive for the rest of the time limit.
    tick_.cancel();
    deadline_.cancel();
    if (timed_out_) return finish(Error("Process timed out", ErrorKind::timeout));
    finish(CapturedOutput{status, std::move(out_.data), std::move(err_.data)});
  }

  // requires: the child has exited.
  ExitStatus reap() {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {}
    // The kernel may reuse the pid from here on, so it must not be signalled again.
    pid_ = -1;
    ExitStatus status;
    if (WIFSIGNALED(raw)) {
      status.signalled = true;
      status.code = WTERMSIG(raw);
    } else {
      status.code = WEXITSTATUS(raw);
    }
    return status;
  }

  // Blocks until the child is gone, which the SIGKILL just sent keeps short.
  void kill_and_reap() {
    ::kill(-pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
  }

  // Moving the callback out first means it runs at most once. An early failure in begin() ends
  // here too, before any handler is armed.
  void finish(Result<CapturedOutput> result) {
    finished_ = true;
    Complete complete = std::move(complete_);
    complete_ = nullptr;
    if (complete) complete(std::move(result));
  }

  Strand strand_;
  Stream out_;
  Stream err_;
  asio::steady_timer tick_;
  asio::steady_timer deadline_;
  CaptureRequest request_;
  Complete complete_;
  pid_t pid_ = -1;  // set while the child is not reaped
  bool exited_ = false;
  bool timed_out_ = false;
  bool finished_ = false;
};

}  // namespace

// Suspends the calling coroutine until the run calls its completion callback. An empty `argv` is
// refused before any pipe or process is created.
asio::awaitable<Result<CapturedOutput>> run_captured(CaptureRequest request) {
  if (request.argv.empty()) co_return Error("Cannot start process: empty argument list", ErrorKind::invalid_argument);
  auto run = std::make_shared<CaptureRun>(co_await asio::this_coro::executor, std::move(request));
  auto start = [run](auto complete) { run->start(std::move(complete)); };
  co_return co_await await_callback<Result<CapturedOutput>>(std::move(start));
}

}  // namespace velmora::platform
