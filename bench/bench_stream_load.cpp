// Many slow streams at once: N concurrent SSE streams through the gateway, each
// paced by the scripted upstream (E events with a pause after each), against one
// stream alone. Reports the wall time of one stream and of all N, how many
// streams arrived whole, and the gateway process's peak resident set (VmHWM).
//
// The gateway runs as its own process (this executable with --serve HOME): the
// real server and pipeline over a store prepared in HOME, request logs going to
// a counting sink. The upstream and the N clients live in this process, so the
// gateway's figures hold only the gateway. Each run starts a fresh gateway.
//
// Usage: bench_stream_load [streams=1000] [runs=3] [events=20] [pause_ms=100]
//                          [gateway open-file limit, default its hard limit]
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "config/store/store.h"
#include "loopback_gateway.h"
#include "platform/file_limit.h"
#include "support/mock_upstream.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace velmora;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Sets the soft open-file limit to `wanted` (at most the hard limit).
void set_open_file_limit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The gateway process: serves until SIGTERM, then prints its log counts. Its
// open-file limit is raised as the executable raises its own, or set to `files`.
int serve(const std::string& home, rlim_t files) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  if (files == 0) {
    platform::raise_open_file_limit();
  } else {
    set_open_file_limit(files);
  }
  auto store = config::open_store(std::filesystem::path(home) / ".velmora" / "velmora.db");
  if (!store.ok()) {
    std::fprintf(stderr, "serve: %s\n", store.error().full_message().c_str());
    return 1;
  }
  auto sink = std::make_shared<bench::CountingSink>();
  auto server = bench::start_pipeline_gateway(*store, sink);
  if (!server.ok()) {
    std::fprintf(stderr, "serve: %s\n", server.error().message.c_str());
    return 1;
  }
  std::printf("port %u\n", server->bound_port);
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server->shutdown->send();
  if (!server->task.wait_for(std::chrono::seconds(5))) server->task.cancel();
  std::printf("logs %llu success %llu\n", static_cast<unsigned long long>(sink->logs.load()),
              static_cast<unsigned long long>(sink->successes.load()));
  std::fflush(stdout);
  return 0;
}

std::string chat_event(const std::string& delta, const std::string& finish, const std::string& usage = "null") {
  return R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"up","choices":[{"index":0,"delta":)" +
         delta + R"(,"finish_reason":)" + finish + "}],\"usage\":" + usage + "}\n\n";
}

// A chat stream of `events` content events, `pause` after each, then the finish,
// the usage and "[DONE]".
test_support::Script paced_stream(int events, std::chrono::milliseconds pause) {
  test_support::Script s{test_support::head(200, {{"Content-Type", "text/event-stream"}})};
  s.push_back(test_support::Step::chunk(chat_event(R"({"role":"assistant","content":""})", "null")));
  for (int i = 0; i < events; ++i) {
    s.push_back(test_support::Step::chunk(chat_event(R"({"content":"word )" + std::to_string(i) + "\"}", "null")));
    s.push_back(test_support::Step::pause(pause));
  }
  s.push_back(test_support::Step::chunk(
      chat_event("{}", "\"stop\"") +
      R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"up","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":20,"total_tokens":29}})"
      "\n\ndata: [DONE]\n\n"));
  s.push_back(test_support::Step::last_chunk());
  return s;
}

struct Scenario {
  const char* name;
  std::string path;
  std::string body;
  std::string last_event;  // the text a whole reply ends its last event with
};

struct StreamResult {
  bool whole = false;
  double seconds = 0;
};

// One client stream to its end (the gateway closes: "Connection: close"). Whole
// when the reply is a 200 whose chunked body carries the scenario's last event
// and its last chunk.
asio::awaitable<void> one_stream(std::uint16_t port, const Scenario& s, Clock::time_point start, StreamResult& out) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), port}, kAsTuple);
  if (cec) co_return;
  const std::string request =
      "POST " + s.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(s.body.size()) +
      "\r\n\r\n" + s.body;
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), kAsTuple);
  if (wec) co_return;
  std::string reply;
  std::vector<char> buf(8192);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kAsTuple);
    reply.append(buf.data(), n);
    if (ec) break;
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.whole = reply.rfind("HTTP/1.1 200", 0) == 0 && reply.find(s.last_event) != std::string::npos &&
              reply.size() >= 5 && reply.compare(reply.size() - 5, 5, "0\r\n\r\n") == 0;
}

struct Wave {
  double wall_seconds = 0;
  int whole = 0;
  double slowest = 0;
};

Wave run_wave(std::uint16_t port, const Scenario& s, int streams) {
  asio::io_context io;
  std::vector<StreamResult> results(streams);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < streams; ++i) asio::co_spawn(io, one_stream(port, s, start, results[i]), asio::detached);
  io.run();
  Wave w;
  w.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const StreamResult& r : results) {
    if (r.whole) ++w.whole;
    w.slowest = std::max(w.slowest, r.seconds);
  }
  return w;
}

struct Memory {
  std::uint64_t peak_kib = 0;  // VmHWM
  std::uint64_t now_kib = 0;   // VmRSS
};

Memory memory_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  Memory m;
  while (status >> key) {
    if (key == "VmHWM:") status >> m.peak_kib;
    if (key == "VmRSS:") status >> m.now_kib;
    status.ignore(1 << 10, '\n');
  }
  return m;
}

class GatewayProcess {
 public:
  GatewayProcess(const std::string& self, const std::string& home, const std::string& files) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string serve_flag = "--serve";
    std::string home_arg = home;
    std::string files_arg = files;
    char* argv[] = {const_cast<char*>(self.c_str()), serve_flag.data(), home_arg.data(), files_arg.data(), nullptr};
    if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
    char line[64];
    unsigned port = 0;
    if (pid_ > 0 && out_ != nullptr && std::fgets(line, sizeof line, out_) != nullptr &&
        std::sscanf(line, "port %u", &port) == 1) {
      port_ = static_cast<std::uint16_t>(port);
    }
  }
  ~GatewayProcess() { (void)stop(); }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // SIGTERM, then the process's closing line ("logs N success M").
  std::string stop() {
    std::string last;
    if (pid_ <= 0) return last;
    ::kill(pid_, SIGTERM);
    char line[256];
    while (out_ != nullptr && std::fgets(line, sizeof line, out_) != nullptr) last = line;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    return last;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::uint16_t port_ = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) return serve(argv[2], std::strtoul(argv[3], nullptr, 10));
  const int streams = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int events = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
  const std::chrono::milliseconds pause(argc > 4 ? std::max(0, std::atoi(argv[4])) : 100);
  // The gateway's soft limit instead of the raised one, to see what a low default does.
  const std::string gateway_files = argc > 5 ? argv[5] : "0";
  // Each stream holds a client socket and an upstream socket here, and two in the gateway.
  const rlim_t files = platform::raise_open_file_limit();
  if (files < static_cast<rlim_t>(2 * streams + 64)) {
    std::fprintf(stderr, "open-file limit %llu is too low for %d streams\n", static_cast<unsigned long long>(files),
                 streams);
    return 1;
  }
  char home[] = "/tmp/velmora-streams-XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;

  test_support::MockUpstream upstream;
  upstream.set_script(paced_stream(events, pause));
  {
    auto opened = config::open_store(std::filesystem::path(home) / ".velmora" / "velmora.db");
    if (!opened.ok() || !bench::store_single_provider(**opened, upstream.url("/p")).ok()) {
      std::fprintf(stderr, "store setup failed\n");
      return 1;
    }
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string messages = R"([{"role":"user","content":"Say hello"}])";
  const std::vector<Scenario> scenarios = {
      {"chat -> chat (pass-through)", "/v1/chat/completions",
       R"({"model":"m","stream":true,"messages":)" + messages + "}", "data: [DONE]"},
      {"messages -> chat (translated)", "/v1/messages",
       R"({"model":"m","max_tokens":64,"stream":true,"messages":)" + messages + "}", "event: message_stop"},
  };

  std::printf("%d streams of %d events, %lld ms apart; open-file limit %llu (gateway: %s); medians over %d runs\n",
              streams, events, static_cast<long long>(pause.count()), static_cast<unsigned long long>(files),
              gateway_files == "0" ? "raised" : gateway_files.c_str(), runs);
  std::printf("%-30s %4s %8s %8s %8s %7s %9s %9s %9s %s\n", "scenario", "run", "one s", "all s", "slowest", "whole",
              "idle MB", "peak MB", "KB/strm", "gateway");
  for (const Scenario& s : scenarios) {
    std::vector<double> one_s, all_s, peak_mb, per_stream_kb;
    for (int run = 0; run < runs; ++run) {
      GatewayProcess gateway(self, home, gateway_files);
      if (gateway.port() == 0) {
        std::fprintf(stderr, "gateway process did not start\n");
        return 1;
      }
      const Wave one = run_wave(gateway.port(), s, 1);
      const std::uint64_t idle_rss = memory_of(gateway.pid()).now_kib;
      const Wave all = run_wave(gateway.port(), s, streams);
      const std::uint64_t peak_hwm = memory_of(gateway.pid()).peak_kib;
      const std::string closing = gateway.stop();
      const double kb = (static_cast<double>(peak_hwm) - static_cast<double>(idle_rss)) / streams;
      std::printf("%-30s %4d %8.2f %8.2f %8.2f %4d/%-4d %7.1f %9.1f %9.1f %s\n", s.name, run + 1, one.wall_seconds,
                  all.wall_seconds, all.slowest, all.whole, streams, idle_rss / 1024.0, peak_hwm / 1024.0, kb,
                  closing.c_str());
      std::fflush(stdout);
      one_s.push_back(one.wall_seconds);
      all_s.push_back(all.wall_seconds);
      peak_mb.push_back(peak_hwm / 1024.0);
      per_stream_kb.push_back(kb);
    }
    std::printf("%-30s %4s %8.2f %8.2f %8s %9s %7s %9.1f %9.1f\n", s.name, "med", median(one_s), median(all_s), "", "",
                "", median(peak_mb), median(per_stream_kb));
  }
  std::printf("upstream: %zu requests on %d connections\n", upstream.request_count(), upstream.connections_accepted());
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
