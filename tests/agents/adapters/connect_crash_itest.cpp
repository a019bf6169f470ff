// kill -9 of a child process in the middle of connecting: every file is left
// either as it was before or fully connected with its record, and a restore
// then gives back the exact bytes from before the first connection.

#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "agents/adapters/adapter_dispatch.h"
#include "agents/adapters/builtin_restore.h"
#include "agents/adapters/claude_code.h"
#include "agents/adapters/codex.h"
#include "agents/ownership/ownership_record.h"
#include "support/ownership_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using test_support::contents;
using test_support::present;
using test_support::read_bytes;
using test_support::TempHome;
using test_support::write_file;

constexpr std::uint16_t kPort = test_support::kTestPort;

// Describes one agent for the test: which files it owns, what they contain beforehand, and how to
// connect it. The home is passed in later because each agent gets a fresh one.
struct CrashCase {
  const char* agent;
  std::vector<std::pair<fs::path, const char*>> files;  // home-relative path, fixture (nullptr: none)
  std::function<Status(const fs::path& home, std::string_view binding)> connect;
};

// The three agents cover one file, two files of which one is absent at first, and two files that
// both exist.
std::vector<CrashCase> crash_cases() {
  return {
      {"claude",
       {{".claude/settings.json", "claude/settings.minimax-env.json"}},
       [](const fs::path& home, std::string_view binding) {
         return connect_claude_code(kPort, binding, test_support::test_catalog(), home / ".claude" / "settings.json");
       }},
      {"codex",
       {{".codex/config.toml", "codex/config.feiskyer.toml"}, {".codex/velmora-models.json", nullptr}},
       [](const fs::path& home, std::string_view binding) {
         return connect_codex(kPort, binding, test_support::test_catalog(), home);
       }},
      {"gemini",
       {{".gemini/settings.json", "gemini/settings.nijaru.json"}, {".gemini/.env", "gemini/env.geminikit.env"}},
       [](const fs::path& home, std::string_view) {
         // The binding is ignored, so each gemini connect applies the same selection and a
         // reconnection differs from the first connect just in what it finds on disk.
         return apply_agent_adapter("gemini", kPort, "velmora/fast", "chat_completions", home, std::nullopt);
       }},
  };
}

// Connects again and again until killed.
[[noreturn]] void connect_forever(const CrashCase& c, const fs::path& home) {
  // Runs in the forked child. Looping means a late kill hits a further connect instead of an idle
  // process. _exit skips the exit handlers and stream buffers inherited from the test process, and
  // status 3 tells the parent that a connect failed.
  for (;;) {
    if (!c.connect(home, "fast").ok()) ::_exit(3);
  }
}

TEST(ConnectCrash, KillDuringConnectLeavesFilesBeforeOrConnected) {
  for (const CrashCase& c : crash_cases()) {
    TempHome home;
    // paths and original run in parallel: index i is the same file in both, and an empty optional
    // means the file does not exist.
    std::vector<fs::path> paths;
    std::vector<std::optional<std::string>> original;
    for (const auto& [relative, fixture] : c.files) {
      paths.push_back(home.path() / relative);
      original.push_back(fixture ? std::optional<std::string>(test_support::agent_fixture(fixture)) : std::nullopt);
    }
    // How long one connection takes here, to spread the kills over it.
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (original[i]) write_file(paths[i], *original[i]);
    }
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.connect(home.path(), "fast").ok()) << c.agent;
    const auto one = std::chrono::steady_clock::now() - started;
    // Undoes the timing run, so round 0 begins from the original files.
    ASSERT_TRUE(restore_agent_config(c.agent, kPort).ok()) << c.agent;

    // The fixed seed repeats the same series of random draws for each agent and run; the moment a
    // kill lands still depends on the machine.
    std::mt19937 random(12345);
    for (int round = 0; round < 24; ++round) {
      const bool reconnect = round % 2 == 1;  // half the kills hit a reconnection
      const std::string label = std::string(c.agent) + " round " + std::to_string(round);
      if (reconnect) {
        ASSERT_TRUE(c.connect(home.path(), "model/a").ok()) << label;
      }
      // Taken after the optional connect, so in odd rounds this is the connected state and in even
      // rounds the original one. The checks after the kill compare with this, the final ones with
      // original.
      std::vector<std::optional<std::string>> before;
      for (const fs::path& p : paths) before.push_back(contents(p));

      const pid_t child = ::fork();
      ASSERT_NE(child, -1);
      if (child == 0) connect_forever(c, home.path());
      // Draws 0 to 150 percent of one connection's time. Multiplying first keeps the precision: 50
      // microseconds at 75 percent is 3750 / 100 = 37, while dividing first would give 0. Above
      // 100 percent the kill tends to fall into a repeated connect.
      const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(one) *
                         std::uniform_int_distribution<int>(0, 150)(random) / 100;
      std::this_thread::sleep_for(delay);
      ::kill(child, SIGKILL);
      int status = 0;
      // Waits until the child is gone, so nothing can still be writing when the files are read.
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // A child that ended by itself had a failing connect, and the round would then say nothing
      // about being killed.
      ASSERT_TRUE(WIFSIGNALED(status)) << label << " exited with " << WEXITSTATUS(status);

      for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::optional<std::string> now = contents(paths[i]);
        // Each file is judged by itself: one may be connected while its partner is untouched. An
        // unchanged file needs no record to explain it.
        if (now == before[i]) continue;
        ASSERT_TRUE(now.has_value()) << label << " file " << i;
        Result<std::optional<agents::Journal>> record = agents::read_ownership_record(paths[i]);
        ASSERT_TRUE(record.ok() && record->has_value()) << label << " file " << i;
        // The record must hold exactly the text now in the file. A half-written file, or one
        // replaced before its record was stored, would fail here or just above.
        EXPECT_EQ((*record)->applied, *now) << label << " file " << i;
      }
      Status restored = restore_agent_config(c.agent, kPort);
      if (!restored.ok()) {
        // Killed before anything of the connection was written: nothing to
        // restore from, and nothing needs it.
        EXPECT_TRUE(restored.error().message.starts_with("No Velmora backup exists"))
            << label << ": " << restored.error().full_message();
      }
      for (std::size_t i = 0; i < paths.size(); ++i) {
        // Compared with original even in reconnect rounds, so an interrupted second connect must
        // not lose the first state. This also runs after a failed restore, which is therefore
        // acceptable only if the files were already back to their original text.
        EXPECT_EQ(contents(paths[i]), original[i]) << label << " file " << i;
        EXPECT_FALSE(present(agents::ownership_record_path(paths[i]))) << label << " file " << i;
      }
    }
  }
}

}  // namespace
}  // namespace velmora::agents
