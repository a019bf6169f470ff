#pragma once
// A network namespace of the test process's own, with only loopback, so the
// real executable can run on its fixed gateway port (9527) while another copy,
// or another test binary, uses that port on the same machine. Programs the test
// starts afterwards inherit it.
//
// Register `PrivateNetwork` as a global test environment: it enters the
// namespace before the first test, while the process has one thread (a new user
// namespace, the fallback without root, needs that). Tests that need the port
// skip with `private_network_refusal()` when the system allowed neither.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace velmora::test_support {

namespace private_network_detail {

inline bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A new namespace starts with loopback down.
inline std::optional<std::string> bring_loopback_up() {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::optional<std::string> failure;
  if (::ioctl(sock, SIOCGIFFLAGS, &request) != 0) {
    failure = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(sock, SIOCSIFFLAGS, &request) != 0) failure = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
  }
  ::close(sock);
  return failure;
}

inline std::optional<std::string>& refusal() {
  static std::optional<std::string> reason = std::string("the private network was not set up");
  return reason;
}

}  // namespace private_network_detail

// Empty once the process is in its own network namespace; else why not.
inline std::optional<std::string> enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    const int as_root = errno;
    // Without root: a user namespace mapping our own ids gives the right to
    // make the network namespace; files keep their owner.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("unshare(CLONE_NEWNET): ") + std::strerror(as_root) +
             "; with a user namespace: " + std::strerror(errno);
    }
    if (!private_network_detail::write_text("/proc/self/setgroups", "deny") ||
        !private_network_detail::write_text("/proc/self/uid_map",
                                            std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !private_network_detail::write_text("/proc/self/gid_map",
                                            std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return std::string("user namespace id maps: ") + std::strerror(errno);
    }
  }
  return private_network_detail::bring_loopback_up();
}

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { private_network_detail::refusal() = enter_private_network(); }
};

inline const std::optional<std::string>& private_network_refusal() {
  return private_network_detail::refusal();
}

// The port the real executable always serves the gateway on.
inline constexpr std::uint16_t kFixedGatewayPort = 9527;

}  // namespace velmora::test_support

// Skips the test when the process could not enter a namespace of its own.
#define VELMORA_SKIP_WITHOUT_PRIVATE_NETWORK()                                                    \
  if (const std::optional<std::string>& why = ::velmora::test_support::private_network_refusal()) \
  GTEST_SKIP() << "no network namespace of our own (" << *why << ")"
