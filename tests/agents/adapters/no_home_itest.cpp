// Without a home directory (HOME unset and no passwd entry for the user) the
// stop, a connect and a restore refuse before they touch any file.

#include <gtest/gtest.h>

#include "agents/adapters/agent_connection.h"
#include "agents/adapters/builtin_restore.h"
#include "agents/adapters/restore_all.h"
#include "platform/data_dir.h"
#include "support/agent_env_support.h"
#include "support/no_home_support.h"
#include "support/ownership_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;

// Connects Codex while the home can be found, takes the home away in an inner scope, and there
// runs the stop, a connect and a restore, which must fail with one and the same message. After the
// scope the Codex file must still hold its connected bytes, and a last stop must give back the
// user's text, which shows that the refusals left the ownership data usable.
TEST(NoHomeDirectory, StopConnectAndRestoreRefuseAndTouchNothing) {
  test_support::AgentHome home;
  const fs::path codex = home.path() / ".codex" / "config.toml";
  test_support::write_file(codex, "model = \"gpt-5\"\n");
  ASSERT_TRUE(connect_agent_config({}, "codex", test_support::kTestPort, "model/a", test_support::test_catalog()).ok());
  const std::string connected = read_bytes(codex);
  {
    test_support::ScopedNoHome no_home;
    // The skip returns from the whole test, so the checks after this scope do not run either.
    if (!no_home.active()) GTEST_SKIP() << "taking the user's passwd entry away needs root";
    ASSERT_FALSE(platform::home_directory().ok());
    const std::pair<const char*, std::function<Status()>> calls[] = {
        {"stop", [] { return restore_all_agents(test_support::kTestPort); }},
        {"connect",
         [] {
           return connect_agent_config({}, "claude", test_support::kTestPort, "model/a", test_support::test_catalog());
         }},
        {"restore", [] { return restore_agent_config("codex", test_support::kTestPort); }},
    };
    for (const auto& [label, call] : calls) {
      Status status = call();
      ASSERT_FALSE(status.ok()) << label;
      EXPECT_EQ(status.error().message, "Cannot locate home directory") << label;
    }
  }
  EXPECT_EQ(read_bytes(codex), connected);
  // Claude was not connected before, so this directory could only come from the refused connect.
  EXPECT_FALSE(fs::exists(home.path() / ".claude"));
  ASSERT_TRUE(restore_all_agents(test_support::kTestPort).ok());
  EXPECT_EQ(read_bytes(codex), "model = \"gpt-5\"\n");
}

}  // namespace
}  // namespace velmora::agents
