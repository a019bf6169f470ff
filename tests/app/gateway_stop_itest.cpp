// The velmora executable on a signal: every agent it connected is put back
// before it exits.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/adapters/claude_code.h"
#include "agents/ownership/ownership_record.h"
#include "platform/fd.h"
#include "platform/process_spawn.h"
#include "support/ownership_support.h"
#include "support/private_network_support.h"
#include "support/program_run_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::present;
using test_support::read_bytes;
using test_support::TempHome;
using test_support::write_file;

// The program serves the gateway on 9527 always: this binary runs in a network
// namespace of its own, so no other copy on the machine is in the way.
[[maybe_unused]] const auto* const kPrivateNetwork =
    ::testing::AddGlobalTestEnvironment(new test_support::PrivateNetwork);

// The test process makes the connection itself, so the spawned program has to find and undo one
// that was already there when it started.
TEST(GatewayStop, TermSignalRestoresConnectedAgentsBeforeExit) {
  VELMORA_SKIP_WITHOUT_PRIVATE_NETWORK();
  TempHome home;
  const std::uint16_t port = test_support::kFixedGatewayPort;
  const fs::path settings = home.path() / ".claude" / "settings.json";
  const std::string original = "{\n  \"theme\": \"dark\"\n}";
  write_file(settings, original);
  ASSERT_TRUE(agents::connect_claude_code(port, "model/a", test_support::test_catalog(), settings).ok());
  // Without this check, the comparison at the end would also pass if connecting had changed
  // nothing.
  ASSERT_NE(read_bytes(settings), original);

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  platform::Fd read_end(pipe_fds[0]);
  platform::Fd write_end(pipe_fds[1]);
  platform::Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  platform::SpawnRequest request;
  request.argv = {VELMORA_EXECUTABLE};
  // The environment built here names only HOME, the temporary folder that holds the settings, and
  // PATH when it is set.
  std::vector<std::string> env = {"HOME=" + home.path().string()};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  request.environment = env;
  request.stdin_fd = null_fd.get();
  request.stdout_fd = write_end.get();
  request.stderr_fd = STDERR_FILENO;
  Result<pid_t> pid = platform::spawn_in_new_session(request);
  ASSERT_TRUE(pid.ok()) << pid.error().full_message();
  // While the parent holds a write end, the pipe cannot reach its end, so a child that died early
  // would leave the reader waiting.
  write_end.close();

  std::string output;
  // Waiting for this text keeps the signal from arriving during start-up. The result is only
  // stored here, so that a program that never printed it is still signalled and reaped before the
  // assertion.
  const bool listening =
      test_support::read_until(read_end.get(), output, "running without a window", std::chrono::seconds(20));
  ::kill(*pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  ASSERT_TRUE(listening);
  // A process killed by an unhandled SIGTERM fails this check, so passing it means that the
  // program caught the signal and left by itself.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_bytes(settings), original);
  EXPECT_FALSE(present(agents::ownership_record_path(settings)));
}

}  // namespace
}  // namespace velmora
