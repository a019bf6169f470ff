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

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::present;
using test_support::read_bytes;
using test_support::TempHome;
using test_support::write_file;

// The program serves the gateway on 9527 always: this binary runs in a network
// namespace of its own, so no other copy on the machine is in the way.
constexpr std::uint16_t kGatewayPort = 9527;
[[maybe_unused]] const auto* const kPrivateNetwork =
    ::testing::AddGlobalTestEnvironment(new test_support::PrivateNetwork);

// Reads `fd` until `text` arrived, the pipe closed or the time ran out.
bool wait_for_output(int fd, std::string_view text, std::chrono::seconds limit) {
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

TEST(GatewayStop, TermSignalRestoresConnectedAgentsBeforeExit) {
  if (const std::optional<std::string>& why = test_support::private_network_refusal()) {
    GTEST_SKIP() << "no network namespace of our own (" << *why << ")";
  }
  TempHome home;
  const std::uint16_t port = kGatewayPort;
  const fs::path settings = home.path() / ".claude" / "settings.json";
  const std::string original = "{\n  \"theme\": \"dark\"\n}";
  write_file(settings, original);
  ASSERT_TRUE(agents::connect_claude_code(port, "model/a", test_support::test_catalog(), settings).ok());
  ASSERT_NE(read_bytes(settings), original);

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  platform::Fd read_end(pipe_fds[0]);
  platform::Fd write_end(pipe_fds[1]);
  platform::Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  platform::SpawnRequest request;
  request.argv = {VELMORA_EXECUTABLE};
  std::vector<std::string> env = {"HOME=" + home.path().string()};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  request.environment = env;
  request.stdin_fd = null_fd.get();
  request.stdout_fd = write_end.get();
  request.stderr_fd = STDERR_FILENO;
  Result<pid_t> pid = platform::spawn_in_new_session(request);
  ASSERT_TRUE(pid.ok()) << pid.error().full_message();
  write_end.close();

  const bool listening = wait_for_output(read_end.get(), "running without a window", std::chrono::seconds(20));
  ::kill(*pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  ASSERT_TRUE(listening);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_bytes(settings), original);
  EXPECT_FALSE(present(agents::ownership_record_path(settings)));
}

}  // namespace
}  // namespace velmora
