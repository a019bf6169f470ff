// The snapshot and the gateway commands against real gateway starts: the
// running/paused/dead states, the start/pause/stop table, health.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "config/store/config_changes.h"
#include "config/store/credentials.h"
#include "platform/fd.h"
#include "routing/health/health_registry.h"
#include "shell/shell_support.h"
#include "shell/snapshot.h"

namespace velmora::shell {
namespace {

using nlohmann::ordered_json;
using test_support::TestApp;

// Drives the snapshot and gateway commands through a TestApp and compares the "proxy" object they
// answer as exact text. The helper below turns a failed result into "error: ..." text, so a
// failure shows up as a readable mismatch. The tests move one gateway through absent, running,
// paused and dead, where dead means its serve task was cancelled while the runtime still holds the
// server. Counters kept by TestApp tell a real start, restore or reconnection from a call that
// changed nothing. Code that reaches into the runtime directly holds its mutex and releases it
// before the next command is called.
std::string proxy_of(const CommandResult& r) {
  return r.ok() ? (*r)["proxy"].dump() : "error: " + r.error().message;
}

// The text fixes the key order too. The port stays 0 even while the gateway runs, so tests that
// need the bound port read it through gateway_port().
std::string expected_proxy(bool running, bool paused) {
  return std::string("{\"running\":") + (running ? "true" : "false") + ",\"paused\":" + (paused ? "true" : "false") +
         ",\"port\":0,\"base_url\":\"http://127.0.0.1:0\"}";
}

// Stores has_api_key flags that contradict the stored credentials, so a snapshot that merely
// copied them would fail the checks on both openrouter providers.
TEST(Snapshot, KeysInOrderAndRecomputedKeyFlags) {
  TestApp t;
  ASSERT_TRUE(config::update_config(*t.app->store, [](config::AppConfig& c) {
                config::Provider local;
                local.id = "local";
                local.name = "Local";
                local.kind = config::ProviderKind::ollama;
                local.base_url = "http://127.0.0.1:11434";
                config::Provider empty_key = local;
                empty_key.id = "empty";
                empty_key.kind = config::ProviderKind::openrouter;
                empty_key.base_url = "https://openrouter.ai/api";
                empty_key.has_api_key = true;  // as stored: the snapshot recomputes it
                // Copied from the provider with the flag set, then cleared: this one has a real
                // credential and a stored flag of false, the reverse of "empty".
                config::Provider keyed = empty_key;
                keyed.id = "keyed";
                keyed.has_api_key = false;
                c.providers = {local, empty_key, keyed};
              }).ok());
  // The credential entry is written, but with empty text, so the presence of an entry alone must
  // not count as having a key.
  ASSERT_TRUE(config::set_credential(*t.app->store, config::provider_account("empty"), "").ok());
  ASSERT_TRUE(config::set_credential(*t.app->store, config::provider_account("keyed"), "sk-1").ok());
  ASSERT_TRUE(config::set_credential(*t.app->store, config::kCloudAccount, "vk").ok());

  CommandResult r = t.call("get_snapshot");
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::vector<std::string> keys;
  // The result is an ordered_json, which iterates in insertion order, so comparing the vectors
  // checks the order of the keys as well as their names.
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"recovery_notice", "gateway", "health", "agent_catalogs", "providers",
                                            "models", "routes", "policy", "proxy", "agents", "events", "install_id"}));
  EXPECT_TRUE((*r)["recovery_notice"].is_null());
  EXPECT_EQ((*r)["providers"][0]["has_api_key"], true) << "ollama needs no key";
  EXPECT_EQ((*r)["providers"][1]["has_api_key"], false) << "an empty stored key is none";
  EXPECT_EQ((*r)["providers"][2]["has_api_key"], true);
  EXPECT_EQ((*r)["policy"]["has_velmora_key"], true);
  // No gateway has been started yet, so there is no registry to list, and the answer is an empty
  // array instead of null.
  EXPECT_EQ((*r)["health"].dump(), "[]");
  const std::string text = r->dump();
  // rfind with position 0 can only match at the start, which makes this a prefix test: 0 on a
  // match, npos otherwise.
  EXPECT_EQ(text.rfind("{\"recovery_notice\":null,\"gateway\":{", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find("\"proxy\":" + expected_proxy(false, false)), std::string::npos);
  // The stored flags are as they were.
  EXPECT_TRUE(config::read_config(*t.app->store).providers[1].has_api_key);

  // A recovery notice is passed on as it is, an empty one too.
  std::filesystem::create_directories(t.home.data_dir());
  // The temporary stream closes at the end of this statement, so the empty file is in place before
  // the next snapshot looks for it.
  std::ofstream(t.home.data_dir() / "recovery-0.txt") << "";
  EXPECT_EQ(t.call("get_snapshot")->at("recovery_notice"), "");
}

// Walks one gateway through its states and reads each back through get_snapshot, not through the
// answer of the command that caused it.
TEST(Snapshot, StoppedPausedAndDeadGateway) {
  TestApp t;
  EXPECT_EQ(proxy_of(t.call("get_snapshot")), expected_proxy(false, false));
  ASSERT_TRUE(t.call("start_proxy").ok());
  EXPECT_EQ(proxy_of(t.call("get_snapshot")), expected_proxy(true, false));
  ASSERT_TRUE(t.call("pause_proxy").ok());
  EXPECT_EQ(proxy_of(t.call("get_snapshot")), expected_proxy(true, true));
  {
    // Taken because the test touches the held server directly; the enclosing block drops the lock
    // before the snapshot is asked for.
    std::lock_guard lock(t.app->runtime->mu);
    (void)routing::acquire_attempt_permit(t.app->runtime->server->health, "m");
    // The serve task ends on its own: the server is held but dead.
    t.app->runtime->server->task.cancel();
  }
  CommandResult dead = t.call("get_snapshot");
  // The gateway was paused when its task was cancelled, yet paused reads false now: a dead gateway
  // shows the same status as none at all.
  EXPECT_EQ(proxy_of(dead), expected_proxy(false, false));
  // Acquiring a permit was enough to create the entry; no attempt result was recorded for "m". The
  // assertion also guards the index below.
  ASSERT_EQ((*dead)["health"].size(), 1u) << "the dead server's registry is still shown";
  EXPECT_EQ((*dead)["health"][0]["model_id"], "m");
}

// The counters add up over the whole test, so each expected value includes the earlier steps and
// the order of the blocks matters.
TEST(GatewayCommands, StartPauseStopTable) {
  TestApp t;
  // empty: pause refused, stop restores and stays empty, start starts and reconnects
  EXPECT_EQ(t.call("pause_proxy").error().message, "Start the local proxy before pausing");
  EXPECT_EQ(proxy_of(t.call("stop_proxy")), expected_proxy(false, false));
  // Restoring the agents runs even though there was no gateway to stop.
  EXPECT_EQ(t.restores, 1);
  EXPECT_EQ(proxy_of(t.call("start_proxy")), expected_proxy(true, false));
  EXPECT_EQ(t.starts, 1);
  EXPECT_EQ(t.reconnects, 1);
  // Remembered so that the resume below can be shown to keep the same listener instead of binding
  // a new one.
  const std::uint16_t first_port = t.gateway_port();
  EXPECT_NE(first_port, 0);

  // alive, not paused: start changes nothing; pause pauses (twice is fine)
  EXPECT_EQ(proxy_of(t.call("start_proxy")), expected_proxy(true, false));
  EXPECT_EQ(t.starts, 1);
  EXPECT_EQ(t.reconnects, 1);
  EXPECT_EQ(proxy_of(t.call("pause_proxy")), expected_proxy(true, true));
  EXPECT_EQ(proxy_of(t.call("pause_proxy")), expected_proxy(true, true));
  // alive, paused: start resumes without reconnecting
  EXPECT_EQ(proxy_of(t.call("start_proxy")), expected_proxy(true, false));
  EXPECT_EQ(t.starts, 1);
  EXPECT_EQ(t.reconnects, 1);
  EXPECT_EQ(t.gateway_port(), first_port);

  // a failed restore keeps the gateway running
  t.restore_error = "Cannot restore codex; gateway remains running";
  EXPECT_EQ(t.call("stop_proxy").error().message, "Cannot restore codex; gateway remains running");
  // The restore comes before the stop, and its failure ends the command there, so the gateway
  // still runs and is not paused.
  EXPECT_EQ(proxy_of(t.call("get_snapshot")), expected_proxy(true, false));
  t.restore_error.reset();
  // alive: stop restores, then stops
  const int restores_before = t.restores;
  EXPECT_EQ(proxy_of(t.call("stop_proxy")), expected_proxy(false, false));
  EXPECT_EQ(t.restores, restores_before + 1);
  EXPECT_EQ(t.gateway_port(), 0);

  // dead: pause refused; start starts anew and reconnects
  ASSERT_TRUE(t.call("start_proxy").ok());
  {
    std::lock_guard lock(t.app->runtime->mu);
    // Cancelling only ends the serve task; the runtime keeps the server object, which is what sets
    // dead apart from empty.
    t.app->runtime->server->task.cancel();
  }
  EXPECT_EQ(t.call("pause_proxy").error().message, "Start the local proxy before pausing");
  EXPECT_EQ(proxy_of(t.call("start_proxy")), expected_proxy(true, false));
  // Three real starts so far: the first one, the one after the stop, and this one replacing the
  // dead server. Each reconnected once.
  EXPECT_EQ(t.starts, 3);
  EXPECT_EQ(t.reconnects, 3);
  // dead: stop restores and removes it
  {
    std::lock_guard lock(t.app->runtime->mu);
    t.app->runtime->server->task.cancel();
  }
  EXPECT_EQ(proxy_of(t.call("stop_proxy")), expected_proxy(false, false));
  EXPECT_EQ(t.gateway_port(), 0);

  // a reconnection failure is reported, the new gateway stays up
  t.reconnect_error = "Could not reconnect agents:\ncodex: broken";
  EXPECT_EQ(t.call("start_proxy").error().message, "Could not reconnect agents:\ncodex: broken");
  // The error above concerns the agents only, so a caller must not read a failed start_proxy as
  // proof that no gateway is running.
  EXPECT_EQ(proxy_of(t.call("get_snapshot")), expected_proxy(true, false));
}

// The gateway cannot bind its port, so the command must fail before any agent is reconnected and
// leave no server behind.
TEST(GatewayCommands, StartFailureLeavesTheStateAsItWas) {
  TestApp t;
  // A port held by another socket.
  platform::Fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zeroed, so sin_port is 0 and the kernel picks a free port at bind; no fixed number can clash
  // with the machine.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  // Reads back the port the kernel chose, in network byte order, hence the ntohs before it is
  // stored as the configured port.
  ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_TRUE(config::commit_port(*t.app->store, ntohs(addr.sin_port)).ok());
  CommandResult r = t.call("start_proxy");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Address already in use");
  EXPECT_EQ(t.reconnects, 0);
  EXPECT_EQ(t.gateway_port(), 0);
}

TEST(GatewayCommands, HealthSortedAndReset) {
  TestApp t;
  EXPECT_EQ(t.call("get_gateway_health")->dump(), "[]");
  ASSERT_TRUE(t.call("start_proxy").ok());
  {
    std::lock_guard lock(t.app->runtime->mu);
    const auto& health = t.app->runtime->server->health;
    // Inserted out of order on purpose: the answer must list a, ab, b, with the shorter id before
    // the one it prefixes.
    for (const char* id : {"b", "a", "ab"}) {
      std::optional<routing::AttemptPermit> permit = routing::acquire_attempt_permit(health, id);
      ASSERT_TRUE(permit.has_value());
      // The permit is moved in and used up. A 500 counts as a failure, so each id ends with
      // exactly one.
      routing::record_attempt_result(std::move(*permit), 500, std::nullopt, routing::CircuitSettings{});
    }
  }
  auto failures = [&] {
    std::string out;
    // Held in a local so that the array outlives the loop that walks it by reference.
    const CommandResult health = t.call("get_gateway_health");
    for (const auto& view : *health) {
      out += view["model_id"].get<std::string>() + "=" + std::to_string(view["failures"].get<int>()) + " ";
    }
    return out;
  };
  EXPECT_EQ(failures(), "a=1 ab=1 b=1 ");
  EXPECT_EQ(t.call("get_gateway_health")->at(0).dump().rfind("{\"model_id\":\"a\",\"failures\":1,\"state\":", 0), 0u);
  // Resetting one id sets its failures to 0 but keeps its entry, so the list still has three
  // items.
  ASSERT_TRUE(t.call("reset_gateway_health", {{"modelId", "ab"}}).ok());
  EXPECT_EQ(failures(), "a=1 ab=0 b=1 ");
  // An id with no entry is accepted without an error, changes nothing and adds no entry.
  ASSERT_TRUE(t.call("reset_gateway_health", {{"modelId", "zz"}}).ok());
  EXPECT_EQ(failures(), "a=1 ab=0 b=1 ");
  // A null modelId means every model: all three counts drop to 0 and the entries stay listed.
  CommandResult all = t.call("reset_gateway_health", {{"modelId", nullptr}});
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->contains("install_id")) << "answers a Snapshot";
  EXPECT_EQ(failures(), "a=0 ab=0 b=0 ");
}

}  // namespace
}  // namespace velmora::shell
