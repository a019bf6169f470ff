// The real executable without a display: the watchdog flag, the printed
// address, a snapshot through the bridge, the second instance, and Ctrl-C
// putting a connected agent back before the process exits. The program always
// serves the gateway on 9527, so this binary runs in a network namespace of its
// own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "agents/adapters/claude_code.h"
#include "agents/ownership/ownership_record.h"
#include "config/store/config_changes.h"
#include "config/store/store.h"
#include "platform/fd.h"
#include "platform/process_spawn.h"
#include "support/ownership_support.h"
#include "support/private_network_support.h"
#include "support/program_run_support.h"
#include "support/raw_http_support.h"
#include "support/temp_home_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::kFixedGatewayPort;
using test_support::present;
using test_support::read_bytes;
using test_support::TempHome;
using test_support::write_file;

// Initialised before main, so the environment is registered before the tests run. GoogleTest takes
// ownership of the object, and the pointer exists only to give the registration a place at
// namespace scope.
[[maybe_unused]] const auto* const kPrivateNetwork =
    ::testing::AddGlobalTestEnvironment(new test_support::PrivateNetwork);

// The program with its output on pipes and HOME given.
struct Child {
  // Starts the program and keeps only the read ends of its pipes. The write ends close with out_w
  // and err_w when the constructor returns; if this process kept them open, reading would never
  // meet end of file after the program is gone.
  Child(std::vector<std::string> argv, const fs::path& home) {
    int out[2], err[2];
    // Close-on-exec keeps the raw pipe ends out of programs started later, such as a second Child
    // in the same test, which would otherwise hold this pipe open.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    stdout_fd = platform::Fd(out[0]);
    stderr_fd = platform::Fd(err[0]);
    platform::Fd out_w(out[1]), err_w(err[1]);
    platform::Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    platform::SpawnRequest request;
    request.argv = std::move(argv);
    request.environment = test_support::environment_with_home(home, {"DISPLAY", "WAYLAND_DISPLAY"});
    request.stdin_fd = null_fd.get();
    request.stdout_fd = out_w.get();
    request.stderr_fd = err_w.get();
    Result<pid_t> spawned = platform::spawn_in_new_session(request);
    if (!spawned.ok()) throw std::runtime_error(spawned.error().full_message());
    pid = *spawned;
  }
  // Cleans up after a test that failed before its wait_exit: the program is killed and reaped so
  // that it cannot keep the fixed port from the next test. The check on pid matters because kill
  // with -1 would signal every process it may reach.
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Reads stdout until `text` arrived (what was read is kept in `out`).
  bool wait_for(std::string_view text, std::chrono::seconds limit) {
    return test_support::read_until(stdout_fd.get(), out, text, limit);
  }
  // The exit status once it ended, or -1 after `limit`.
  int wait_exit(std::chrono::seconds limit) {
    // The steady clock keeps the limit right when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      // With WNOHANG the call returns 0 while the program still runs, so the loop sleeps and asks
      // again.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // The pid has been reaped and may be given to another process, so the destructor must not
        // signal it.
        pid = -1;
        // The byte 0x01 is not expected in the output, so this reads on until the stream ends or a
        // second has passed. Tests that look into err for the complete output therefore do so
        // after wait_exit.
        test_support::read_until(stderr_fd.get(), err, "\x01", std::chrono::seconds(1));
        // Death by a signal is reported the way shells do it: SIGKILL, number 9, gives 137. A
        // crash thus can't pass for the expected 0 or 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The pid is kept here, so a program that outlived the limit is still killed by the
    // destructor.
    return -1;
  }

  pid_t pid = -1;
  platform::Fd stdout_fd, stderr_fd;
  std::string out, err;
};

TEST(Startup, WatchdogFlagEndsAtOnceWithoutTouchingHome) {
  VELMORA_SKIP_WITHOUT_PRIVATE_NETWORK();
  struct Case {
    std::vector<std::string> args;
    bool watchdog;
  };
  // The flag is expected to count only as the first argument and in exactly this spelling,
  // whatever follows it. The other rows, such as the one with "=1" attached, have to start the
  // program normally.
  const std::vector<Case> cases = {
      {{"--velmora-watchdog"}, true},           {{"--velmora-watchdog", "more", "args"}, true},
      {{"other", "--velmora-watchdog"}, false}, {{"--VELMORA-WATCHDOG"}, false},
      {{"--velmora-watchdog=1"}, false},
  };
  for (const Case& c : cases) {
    // Each case gets its own home, so a data directory made by one case cannot be taken for the
    // work of another.
    TempHome home;
    std::vector<std::string> argv = {VELMORA_EXECUTABLE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child(argv, home.path());
    if (c.watchdog) {
      EXPECT_EQ(child.wait_exit(std::chrono::seconds(10)), 0) << c.args[0];
      EXPECT_FALSE(fs::exists(home.data_dir())) << "nothing was created for " << c.args[0];
      EXPECT_EQ(child.out, "");
    } else {
      // Waiting for the message first gives the program time to come up; a signal sent during
      // startup could end it by the default action, and the exit status would not be 0.
      EXPECT_TRUE(child.wait_for("running without a window", std::chrono::seconds(20))) << c.args[0];
      ::kill(child.pid, SIGTERM);
      EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), 0) << c.args[0];
    }
  }
}

TEST(Startup, PrintsTheAddressServesTheSnapshotAndRestoresAgentsOnCtrlC) {
  VELMORA_SKIP_WITHOUT_PRIVATE_NETWORK();
  TempHome home;
  const std::uint16_t port = kFixedGatewayPort;
  const fs::path settings = home.path() / ".claude" / "settings.json";
  const std::string original = "{\n  \"theme\": \"dark\"\n}";
  write_file(settings, original);
  // Connects the agent before the program starts, so the settings file is already altered when the
  // program finds it.
  ASSERT_TRUE(agents::connect_claude_code(port, "model/a", test_support::test_catalog(), settings).ok());
  // Without this check the comparison with the original at the end would also succeed if
  // connecting had changed nothing.
  ASSERT_NE(read_bytes(settings), original);

  Child child({VELMORA_EXECUTABLE}, home.path());
  // Waits for the end of the banner, not its start, so that the regular expression below sees the
  // whole line with port and token.
  ASSERT_TRUE(child.wait_for("restores agents).\n", std::chrono::seconds(30))) << child.out;
  const std::regex banner(
      R"(Velmora is running without a window\. Open http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}) \(Ctrl-C quits and restores agents\)\.)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(child.out, m, banner)) << child.out;
  const auto ui_port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  const std::string token = m[2].str();
  // The file is named after the gateway's port but holds the page's port, as bare digits without a
  // line end.
  EXPECT_EQ(test_support::read_bytes(home.data_dir() / ("ui-" + std::to_string(port) + ".port")), m[1].str());
  EXPECT_EQ(test_support::mode_of(home.data_dir() / ("ui-" + std::to_string(port) + ".port")), 0600u);

  // What a browser loads: the web interface's page, then each file it names,
  // with its type and the content security policy.
  std::optional<test_support::RawReply> page =
      test_support::round_trip(ui_port, test_support::get_request(ui_port, "/"));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>Velmora \xE2\x80\x94 Local model router</title>"), std::string::npos);
  ASSERT_NE(page->find("content-type"), nullptr);
  EXPECT_EQ(*page->find("content-type"), "text/html; charset=utf-8");
  // The raw string needs its own delimiter because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain one. Group 1 is the path to request and group 2
  // the extension, from which the expected type is chosen.
  const std::regex linked(R"re((?:src|href)="(/assets/[^"]+\.(js|css))")re");
  int assets = 0;
  for (auto it = std::sregex_iterator(page->body.begin(), page->body.end(), linked); it != std::sregex_iterator();
       ++it, ++assets) {
    const std::string path = (*it)[1].str();
    const std::string type = (*it)[2].str() == "js" ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8";
    std::optional<test_support::RawReply> asset =
        test_support::round_trip(ui_port, test_support::get_request(ui_port, path));
    ASSERT_TRUE(asset.has_value()) << path;
    EXPECT_EQ(asset->status, 200) << path;
    ASSERT_NE(asset->find("content-type"), nullptr) << path;
    EXPECT_EQ(*asset->find("content-type"), type) << path;
    ASSERT_NE(asset->find("content-security-policy"), nullptr) << path;
    EXPECT_EQ(*asset->find("content-security-policy"), "default-src 'self'");
    EXPECT_GT(asset->body.size(), 100u) << path;
  }
  // Guards the loop above: if the page's links no longer fitted the pattern, the loop would check
  // nothing and still pass.
  EXPECT_EQ(assets, 2) << page->body;
  // An unknown asset has to give 404 and not, for example, the page itself with status 200.
  std::optional<test_support::RawReply> missing =
      test_support::round_trip(ui_port, test_support::get_request(ui_port, "/assets/none.js"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  const std::string call = R"({"cmd":"get_snapshot","args":{}})";
  std::optional<test_support::RawReply> snapshot = test_support::round_trip(
      ui_port, test_support::post_request(ui_port, "/__velmora/invoke", call,
                                          "content-type: application/json\r\nx-velmora-token: " + token + "\r\n"));
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->status, 200);
  // rfind with position 0 can match only at the start, so this is a prefix test and also fixes the
  // order of the first fields.
  EXPECT_EQ(snapshot->body.rfind("{\"ok\":{\"recovery_notice\":null,", 0), 0u) << snapshot->body.substr(0, 200);
  EXPECT_NE(snapshot->body.find("\"port\":" + std::to_string(port) + ","), std::string::npos);

  ::kill(child.pid, SIGINT);
  // SIGINT is what Ctrl-C sends. The files are compared only after the exit, since the agent is
  // put back while the program shuts down.
  EXPECT_EQ(child.wait_exit(std::chrono::seconds(30)), 0) << child.err;
  EXPECT_EQ(read_bytes(settings), original);
  // The ownership record has to go together with the restored settings; a leftover would still
  // mark the file as taken over.
  EXPECT_FALSE(present(agents::ownership_record_path(settings)));
}

// The page's restart (after an update) runs the same file again in the same
// process: the new image takes the lock and the ports again, the page keeps
// its origin, and the token is new.
TEST(Startup, RestartExecsTheProgramAgainOnTheSamePagePort) {
  VELMORA_SKIP_WITHOUT_PRIVATE_NETWORK();
  TempHome home;
  const std::uint16_t port = kFixedGatewayPort;
  Child child({VELMORA_EXECUTABLE}, home.path());
  const std::regex banner(R"(Open http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}) )");
  ASSERT_TRUE(child.wait_for("restores agents).\n", std::chrono::seconds(30))) << child.out;
  std::smatch first;
  ASSERT_TRUE(std::regex_search(child.out, first, banner)) << child.out;
  const std::string ui_port = first[1].str(), token = first[2].str();
  const auto ui = static_cast<std::uint16_t>(std::stoi(ui_port));
  const std::string headers = "content-type: application/json\r\nx-velmora-token: " + token + "\r\n";
  std::optional<test_support::RawReply> answer = test_support::round_trip(
      ui, test_support::post_request(ui, "/__velmora/invoke", R"({"cmd":"shell.restart","args":{}})", headers));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "{\"ok\":null}\n");

  // Output grows only when the test reads, so what the new image prints is still in the pipe and
  // lands after this offset. Searching from here keeps the first banner from being matched again.
  const std::size_t seen = child.out.size();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // An exec keeps the process id and the standard streams, so the same Child still reads from the
  // program and can signal it.
  while (child.out.find("restores agents).\n", seen) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    // The byte 0x01 is not expected to arrive, so each call gathers up to a second of output
    // before the loop looks for the banner again.
    test_support::read_until(child.stdout_fd.get(), child.out, "\x01", std::chrono::seconds(1));
  }
  const std::string rest = child.out.substr(seen);
  std::smatch again;
  ASSERT_TRUE(std::regex_search(rest, again, banner)) << child.out << child.err;
  EXPECT_EQ(again[1].str(), ui_port);
  // An equal token would mean that the first banner had been read twice or that the token outlived
  // the restart.
  EXPECT_NE(again[2].str(), token);
  // The old token is gone with the old image.
  std::optional<test_support::RawReply> stale = test_support::round_trip(
      ui, test_support::post_request(ui, "/__velmora/invoke", R"({"cmd":"shell.app_version","args":{}})", headers));
  // A reply is required first: the 403 must come from the new image refusing the token, which a
  // closed port would not show.
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->status, 403);
  // The gateway's port was free for the new image too.
  int health = 0;
  // The banner does not promise that the gateway already answers, so it is asked up to 100 times
  // with 100 ms between, about ten seconds plus the requests themselves. No reply counts as 0 and
  // is tried again.
  for (int i = 0; i < 100 && health != 200; ++i) {
    std::optional<test_support::RawReply> r =
        test_support::round_trip(port, test_support::get_request(port, "/health"));
    health = r ? r->status : 0;
    if (health != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(health, 200);

  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(child.wait_exit(std::chrono::seconds(30)), 0) << child.err;
  // Checked after wait_exit, which is what fills err.
  EXPECT_EQ(child.err.find("did not start"), std::string::npos) << child.err;
}

TEST(Startup, ASecondInstanceFailsAtTheLockAfterAboutTwoSeconds) {
  VELMORA_SKIP_WITHOUT_PRIVATE_NETWORK();
  TempHome home;
  Child first({VELMORA_EXECUTABLE}, home.path());
  // The first program must be fully up before the second starts, or it would be open which of the
  // two gets the lock.
  ASSERT_TRUE(first.wait_for("running without a window", std::chrono::seconds(30))) << first.out;
  // Taken before the spawn, so the measured time includes process start. That can only lengthen
  // it, which is harmless to a lower bound.
  const auto started = std::chrono::steady_clock::now();
  Child second({VELMORA_EXECUTABLE}, home.path());
  const int status = second.wait_exit(std::chrono::seconds(30));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status, 1);
  // 1900 ms leaves a little room below two seconds for rounding in timers; an immediate refusal
  // without any waiting would still fail.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_NE(second.err.find("This Velmora gateway is already running or recovering"), std::string::npos) << second.err;
  // Says how to stop the running one, also where it has no tray.
  EXPECT_NE(second.err.find("where it has no tray, press Ctrl+C"), std::string::npos) << second.err;
  EXPECT_EQ(second.out.find("running without a window"), std::string::npos);
  // The first is not disturbed.
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(first.wait_exit(std::chrono::seconds(30)), 0) << first.err;
}

TEST(Startup, AFailedReconnectionIsWrittenOnceToStandardError) {
  VELMORA_SKIP_WITHOUT_PRIVATE_NETWORK();
  TempHome home;
  {
    // A saved selection naming no route fails to reconnect.
    auto store = config::open_store(home.data_dir() / "velmora.db");
    // The store is released at the end of this block, before the program opens the same database
    // file.
    ASSERT_TRUE(store.ok()) << store.error().full_message();
    ASSERT_TRUE(config::commit_agent_connection(**store, "cursor", "velmora/auto", {}).ok());
  }
  Child child({VELMORA_EXECUTABLE}, home.path());
  ASSERT_TRUE(child.wait_for("running without a window", std::chrono::seconds(30))) << child.out;
  // What is read here stays in err and wait_exit appends the rest, so the final comparison covers
  // the complete stream. A message written twice would make it fail.
  ASSERT_TRUE(test_support::read_until(child.stderr_fd.get(), child.err, "unavailable\n", std::chrono::seconds(30)))
      << child.err;
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(child.wait_exit(std::chrono::seconds(30)), 0) << child.err;
  EXPECT_EQ(child.err, "Velmora agent reconnection: Could not reconnect agents:\ncursor: Route is unavailable\n");
}

TEST(Startup, AStoredPortOtherThanTheGatewaysIsRewrittenBeforeTheGatewayStarts) {
  VELMORA_SKIP_WITHOUT_PRIVATE_NETWORK();
  TempHome home;
  {
    auto store = config::open_store(home.data_dir() / "velmora.db");
    ASSERT_TRUE(store.ok()) << store.error().full_message();
    // 4321 merely has to differ from the fixed port; the test later asks both.
    ASSERT_TRUE(config::commit_port(**store, 4321).ok());
  }
  Child child({VELMORA_EXECUTABLE}, home.path());
  ASSERT_TRUE(child.wait_for("restores agents).\n", std::chrono::seconds(30))) << child.out;
  // The gateway listens where the lock and the agents say, not on the stale port.
  bool served = false;
  // Up to 200 tries with 50 ms between, about ten seconds plus the time of the requests.
  for (int i = 0; i < 200 && !served; ++i) {
    std::optional<test_support::RawReply> health =
        test_support::round_trip(kFixedGatewayPort, test_support::get_request(kFixedGatewayPort, "/health"));
    served = health.has_value() && health->status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
  // Asked only after the other port has been polled, so a gateway that was merely slow to start is
  // not mistaken for one that avoids the old port.
  EXPECT_FALSE(test_support::round_trip(4321, test_support::get_request(4321, "/health")).has_value());
  ::kill(child.pid, SIGTERM);
  // A hard assertion, because the store is opened again below and the program must have ended and
  // let go of it first.
  ASSERT_EQ(child.wait_exit(std::chrono::seconds(30)), 0) << child.err;
  auto store = config::open_store(home.data_dir() / "velmora.db");
  ASSERT_TRUE(store.ok()) << store.error().full_message();
  // Shows that the new port was saved in the database, not just used for this one run.
  EXPECT_EQ(config::read_config(**store).port, kFixedGatewayPort);
}

}  // namespace
}  // namespace velmora
