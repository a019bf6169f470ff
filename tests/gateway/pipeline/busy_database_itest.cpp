// The running gateway with the real store and telemetry writer while another
// process holds a write transaction on velmora.db for 10 s: replies end at the
// row's wait bound, /health stays quick (no I/O thread waits for the
// database), nothing is reported as lost, and every row is stored once the
// database is free again.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/store/store.h"
#include "config/store/telemetry_writer.h"
#include "gateway/pipeline/pipeline_support.h"
#include "sqlite/sqlite.h"
#include "support/raw_http_support.h"
#include "support/temp_home_support.h"

namespace velmora::gateway {
namespace {

using namespace pipeline_testing;
using namespace std::chrono_literals;
using velmora::test_support::RawConnection;
using Clock = std::chrono::steady_clock;
using Durations = std::vector<Clock::duration>;

constexpr auto kLock = 10s;

const std::string kStream =
    R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"up","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":"stop"}]})"
    "\n\ndata: [DONE]\n\n";

Clock::duration percentile(Durations v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Reads one byte from `fd` within `limit`; 0 when none came.
char read_byte(int fd, std::chrono::milliseconds limit) {
  pollfd watch{fd, POLLIN, 0};
  if (::poll(&watch, 1, static_cast<int>(limit.count())) <= 0) return 0;
  char byte = 0;
  return ::read(fd, &byte, 1) == 1 ? byte : 0;
}

// Another process that, once told 'g', holds a write transaction on the
// database for kLock, answering 'L' when it holds it and 'R' when it let go.
// Forked before the test starts any thread of its own.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& db) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      hold(db, to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    from_child_ = from_child[0];
  }
  ~LockHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
  }

  // True once the other process holds the write lock.
  bool lock() {
    if (pid_ <= 0 || ::write(to_child_, "g", 1) != 1) return false;
    return read_byte(from_child_, 5s) == 'L';
  }
  // True once the other process has let go of the lock and ended.
  bool wait_released() {
    if (read_byte(from_child_, kLock + 10s) != 'R') return false;
    int status = 0;
    const bool exited = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return exited;
  }

 private:
  [[noreturn]] static void hold(const std::filesystem::path& db, int in, int out) {
    char go = 0;
    if (::read(in, &go, 1) != 1 || go != 'g') ::_exit(1);
    Result<sqlite::Connection> c = sqlite::Connection::open(db.string(), sqlite::kReadWrite);
    if (!c.ok() || !c->set_busy_timeout(2s).ok() || !sqlite::begin(*c, sqlite::TransactionMode::immediate).ok()) {
      ::_exit(2);
    }
    if (::write(out, "L", 1) != 1) ::_exit(3);
    ::usleep(static_cast<useconds_t>(std::chrono::microseconds(kLock).count()));
    sqlite::rollback_quietly(*c);
    if (::write(out, "R", 1) != 1) ::_exit(4);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

// Request-log ids in the database, read beside the other process's lock (WAL
// readers do not wait for a writer).
std::set<std::string> stored_ids(const std::filesystem::path& db) {
  std::set<std::string> ids;
  Result<sqlite::Connection> c = sqlite::Connection::open(db.string(), sqlite::kReadOnly);
  if (!c.ok()) return ids;
  Result<sqlite::Statement> query = c->prepare("SELECT id FROM request_logs");
  if (!query.ok()) return ids;
  for (;;) {
    Result<bool> row = query->step();
    if (!row.ok() || !*row) break;
    ids.insert(query->column_text(0).value_or("<not text>"));
  }
  return ids;
}

// The gateway over a real store file and its telemetry writer, as the
// application wires them, with the scripted upstream answering plain and
// streamed chat requests.
class WriterGateway {
 public:
  explicit WriterGateway(const std::filesystem::path& db, config::TelemetryWriterOptions options = {}) {
    mock.set_handler([](const velmora::test_support::RecordedRequest& r) {
      if (r.body.find(R"("stream":true)") != std::string::npos) return sse_reply(kStream);
      return velmora::test_support::reply(200, json_type(), chat_reply());
    });
    Result<std::shared_ptr<config::ConfigStore>> opened = config::open_store(db);
    if (!opened.ok()) throw std::runtime_error(opened.error().full_message());
    store = *opened;
    Status saved = config::update_config(*store, [&](config::AppConfig& c) {
      c.port = 0;
      c.gateway.proxy_mode = "direct";
      c.providers = {upstream_provider("p", mock)};
      c.models = {upstream_model("m", "p")};
    });
    if (!saved.ok()) throw std::runtime_error(saved.error().full_message());
    writer = std::make_shared<config::TelemetryWriter>(store, std::move(options));
    Result<RunningServer> started = start_pipeline_gateway(store, writer);
    if (!started.ok()) throw std::runtime_error(started.error().message);
    server.emplace(std::move(*started));
  }
  WriterGateway(const WriterGateway&) = delete;
  WriterGateway& operator=(const WriterGateway&) = delete;
  ~WriterGateway() {
    server->shutdown->send();
    if (!server->task.wait_for(5s)) server->task.cancel();
    writer->stop();
  }

  std::uint16_t port() const { return server->bound_port; }
  // A chat-completions POST for model "m".
  std::string request(bool stream) const {
    return velmora::test_support::post_request(port(), "/v1/chat/completions", chat_request(stream, "m").dump());
  }

  velmora::test_support::MockUpstream mock;  // first: it outlives the gateway that calls it
  std::shared_ptr<config::ConfigStore> store;
  std::shared_ptr<config::TelemetryWriter> writer;
  std::optional<RunningServer> server;
};

TEST(BusyDatabase, NoReplyWaitsForAHeldDocumentSave) {
  velmora::test_support::TempHome home;
  const std::filesystem::path db = home.data_dir() / "velmora.db";
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto held = std::make_shared<std::atomic<bool>>(false);
  config::TelemetryWriterOptions options;
  // Each reply waits for its row however loaded the machine, so a reply that
  // ended shows its row stored; a reply held behind the save would end only at
  // the connection's read deadline or the busy bound, both far above a reply
  // that was not held on any loaded machine.
  options.row_commit_bound = std::chrono::hours(1);
  options.row_wait_bound = 3s;
  // The first document save waits here until released; later ones pass.
  options.before_document_save = [entered, released, held] {
    if (held->exchange(true)) return;
    entered->set_value();
    released.wait();
  };
  WriterGateway gw(db, options);
  // Opens the held save on every way out, so the writer's stop never waits for it.
  struct Releaser {
    std::shared_ptr<std::promise<void>> release;
    bool opened = false;
    void open() {
      if (!std::exchange(opened, true)) release->set_value();
    }
    ~Releaser() { open(); }
  } releaser{release};

  // A telemetry change opens the held save; the requests' own samples queue behind it.
  gw.writer->submit_change([](config::AppConfig& c) {
    c.agent_selections["held"] = "yes";
    return ok_status();
  });
  ASSERT_EQ(entered->get_future().wait_for(5s), std::future_status::ready) << "no document save began";

  Durations replies;
  RawConnection c(gw.port(), 5s);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const auto before = Clock::now();
    c.send(gw.request(i % 2 == 1));
    auto reply = c.read_reply();
    replies.push_back(Clock::now() - before);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    ASSERT_TRUE(reply->complete);
    const std::string* id = reply->find("x-velmora-request-id");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(stored_ids(db).count(*id), 1u) << "the reply ended before its row was stored";
  }
  // Each row above was stored while the save was still held. A reply held
  // behind the save would also end only at the row's wait bound.
  EXPECT_LT(percentile(replies, 0.5), options.row_wait_bound / 2) << "median " << ms(percentile(replies, 0.5)) << " ms";
  std::printf("replies beside the held save: median %.1f ms, slowest %.1f ms\n", ms(percentile(replies, 0.5)),
              ms(percentile(replies, 1.0)));
  releaser.open();
  gw.writer->flush();
  EXPECT_EQ(config::read_config(*gw.store).agent_selections.count("held"), 1u) << "the held change was lost";
}

TEST(BusyDatabase, AnotherProcessHoldingTheDatabaseDelaysRowsLosesNoneAndBlocksNoIoThread) {
  velmora::test_support::TempHome home;
  const std::filesystem::path db = home.data_dir() / "velmora.db";
  LockHolder holder(db);  // first: no thread of this test exists yet

  // Without another program's lock each reply waits for its row however
  // loaded the machine (so the first reply shows its row stored); with it,
  // for the busy database's bound.
  config::TelemetryWriterOptions options;
  options.row_commit_bound = std::chrono::hours(1);
  WriterGateway gw(db, options);
  const std::uint16_t port = gw.port();
  // One reply before the lock: its row is stored at once.
  auto first = velmora::test_support::round_trip(port, gw.request(false));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  ASSERT_EQ(stored_ids(db).size(), 1u);

  ASSERT_TRUE(holder.lock()) << "the other process could not take the database";
  ::testing::internal::CaptureStderr();
  const auto locked_at = Clock::now();

  struct Seen {
    std::mutex mu;
    Durations replies;
    Durations health;
    std::vector<std::string> ids;
    int bad = 0;  // replies that failed, were not 200 or had no request id
  } seen;
  std::atomic<bool> clients_done{false};
  // Health probes on fresh connections, which the acceptor spreads over every I/O thread.
  std::thread prober([&] {
    while (!clients_done) {
      const auto before = Clock::now();
      auto reply = velmora::test_support::round_trip(port, velmora::test_support::get_request(port, "/health"));
      const auto took = Clock::now() - before;
      {
        std::lock_guard lock(seen.mu);
        seen.health.push_back(reply && reply->status == 200 ? took : Clock::duration(kLock));
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // Clients on kept-alive connections, plain and streamed; none starts a
  // request that could still be running when the lock ends.
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      RawConnection c(port, 10s);
      const std::string request = gw.request(t % 2 == 1);
      while (Clock::now() - locked_at < kLock - 3s) {
        const auto before = Clock::now();
        c.send(request);
        auto reply = c.read_reply();
        const auto took = Clock::now() - before;
        std::lock_guard lock(seen.mu);
        const std::string* id = reply ? reply->find("x-velmora-request-id") : nullptr;
        if (!reply || reply->status != 200 || !reply->complete || id == nullptr) {
          ++seen.bad;
          return;
        }
        seen.replies.push_back(took);
        seen.ids.push_back(*id);
      }
    });
  }
  for (std::thread& c : clients) c.join();
  clients_done = true;
  prober.join();
  const std::size_t stored_during_lock = stored_ids(db).size();
  const bool released = holder.wait_released();
  const auto released_at = Clock::now();
  if (released) gw.writer->flush();  // else it would wait for the database
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(released) << "the other process did not let go of the database";

  if (!seen.replies.empty() && !seen.health.empty()) {
    std::printf("replies: median %.0f ms, slowest %.0f ms; /health: median %.1f ms, slowest %.1f ms\n",
                ms(percentile(seen.replies, 0.5)), ms(percentile(seen.replies, 1.0)), ms(percentile(seen.health, 0.5)),
                ms(percentile(seen.health, 1.0)));
  }
  EXPECT_EQ(seen.bad, 0);
  ASSERT_GE(seen.replies.size(), 12u) << "each client gets a reply about every second";
  EXPECT_LT(released_at - locked_at, kLock + 2s);
  EXPECT_EQ(stored_during_lock, 1u) << "the other process did not hold the database";
  // Each reply waits for its row up to the bound (about 1 s), never for the lock.
  EXPECT_GE(percentile(seen.replies, 0.5), 900ms);
  EXPECT_LT(percentile(seen.replies, 0.5), 1500ms);
  EXPECT_LT(percentile(seen.replies, 1.0), 3s) << "slowest reply " << ms(percentile(seen.replies, 1.0)) << " ms";
  // An I/O thread that waited for its rows would keep most probes
  // waiting up to the row bound: the median shows that. One held by the
  // lock would keep a probe waiting for the rest of it (up to kLock): the
  // slowest shows that, with room for a busy machine's scheduling (on two
  // loaded cores a probe once took 1.2 s).
  ASSERT_GE(seen.health.size(), 50u);
  EXPECT_LT(percentile(seen.health, 0.5), 10ms) << "median " << ms(percentile(seen.health, 0.5)) << " ms";
  EXPECT_LT(percentile(seen.health, 1.0), 3s) << "slowest " << ms(percentile(seen.health, 1.0)) << " ms";

  const std::set<std::string> ids = stored_ids(db);
  EXPECT_EQ(ids.size(), seen.ids.size() + 1) << "rows lost or doubled";
  const auto lost =
      std::count_if(seen.ids.begin(), seen.ids.end(), [&](const std::string& id) { return !ids.count(id); });
  EXPECT_EQ(lost, 0) << "of " << seen.ids.size() << " replies";
  EXPECT_EQ(err.find("Could not persist request log"), std::string::npos) << "a delayed row is no loss:\n" << err;
}

}  // namespace
}  // namespace velmora::gateway
