// Terminal launch through fake terminals (scripts recording what they got).

#include "platform/terminal_launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fake_terminal_support.h"
#include "support/temp_home_support.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using velmora::test_support::FakeTerminal;
using velmora::test_support::FakeTerminalRecord;

class TerminalLaunch : public ::testing::Test {
 protected:
  fs::path bin() const { return home_.path() / "bin"; }
  // Nothing in the fixture creates the "empty" directory, so a search has to get past a missing
  // entry before it reaches bin.
  std::string search_path() const { return (home_.path() / "empty").string() + ":" + bin().string(); }

  velmora::test_support::TempHome home_;
};

TEST_F(TerminalLaunch, TerminalVariableGetsProgramAndArgumentsUnchanged) {
  // A descriptor without close-on-exec, which the terminal must not inherit.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  FakeTerminal terminal(bin(), "my-term", leaked);
  // Shell syntax, quotes, a space and an empty string. They arrive as given only if no shell
  // parses them and nothing splits or drops an argument.
  const std::vector<std::string> args{"; rm -rf ~", "$(touch pwned)", "it's", "\"quoted\"", "`id`", "a b", ""};
  ASSERT_TRUE(launch_in_terminal_with("/opt/agent/bin/codex", args, "my-term", search_path()));
  FakeTerminalRecord record;
  // The script runs in its own process and may still be writing when the launch returns, so the
  // record has to be waited for.
  ASSERT_TRUE(terminal.wait(record));
  ::close(leaked);

  std::vector<std::string> expected{"-e", "/opt/agent/bin/codex"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(record.argv, expected);
  EXPECT_EQ(record.path_variable, search_path());
  // Leading its own session detaches the terminal from the session of the launching process.
  EXPECT_TRUE(velmora::test_support::leads_own_session(record.stat_line)) << record.stat_line;
  EXPECT_FALSE(record.probe_fd_open);
  // A shell that expanded "$(touch pwned)" in this directory would have created the file.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(TerminalLaunch, TerminalVariableMayBeAnAbsolutePath) {
  FakeTerminal terminal(bin(), "abs-term");
  // The search path is the home folder and not bin, so only the absolute path can lead to the
  // script.
  ASSERT_TRUE(launch_in_terminal_with("/usr/bin/kimi", {}, terminal.path().string(), home_.path().string()));
  FakeTerminalRecord record;
  ASSERT_TRUE(terminal.wait(record));
  EXPECT_EQ(record.argv, (std::vector<std::string>{"-e", "/usr/bin/kimi"}));
}

TEST_F(TerminalLaunch, FallsBackInOrderWithEachTerminalsOwnForm) {
  struct Case {
    const char* label;
    std::vector<const char*> installed;  // names present in bin
    std::optional<std::string> variable;
    std::string expected_terminal;
    // Arguments the terminal needs before the program. For wezterm the full list becomes start,
    // --, /bin/agent, --flag; for kitty the program comes first.
    std::vector<std::string> expected_lead;
  };
  const std::vector<Case> cases{
      {"variable not found", {"x-terminal-emulator", "xterm"}, "missing-term", "x-terminal-emulator", {"-e"}},
      {"empty variable", {"x-terminal-emulator"}, "", "x-terminal-emulator", {"-e"}},
      {"gnome before xterm", {"gnome-terminal", "xterm"}, std::nullopt, "gnome-terminal", {"--"}},
      {"xfce executes the rest", {"xfce4-terminal"}, std::nullopt, "xfce4-terminal", {"-x"}},
      {"kitty takes the program", {"kitty", "xterm"}, std::nullopt, "kitty", {}},
      {"wezterm start", {"wezterm"}, std::nullopt, "wezterm", {"start", "--"}},
      {"xterm last", {"xterm"}, std::nullopt, "xterm", {"-e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh home for each case, because scripts left from an earlier case would still be found
    // and could win the search.
    velmora::test_support::TempHome home;
    const fs::path dir = home.path() / "bin";
    std::vector<std::unique_ptr<FakeTerminal>> terminals;
    for (const char* name : c.installed) terminals.push_back(std::make_unique<FakeTerminal>(dir, name));
    ASSERT_TRUE(launch_in_terminal_with("/bin/agent", {"--flag"}, c.variable, dir.string()));
    for (const auto& terminal : terminals) {
      if (terminal->path().filename() != c.expected_terminal) continue;
      FakeTerminalRecord record;
      ASSERT_TRUE(terminal->wait(record));
      std::vector<std::string> expected = c.expected_lead;
      expected.push_back("/bin/agent");
      expected.push_back("--flag");
      EXPECT_EQ(record.argv, expected);
    }
    // This second pass comes after the wait, which gives a terminal started by mistake some time
    // to leave its trace.
    for (const auto& terminal : terminals) {
      if (terminal->path().filename() != c.expected_terminal) {
        EXPECT_FALSE(terminal->ran()) << terminal->path();
      }
    }
  }
}

TEST_F(TerminalLaunch, TerminalThatCannotStartIsSkipped) {
  fs::create_directories(bin());
  const fs::path broken = bin() / "broken-term";
  // The file exists and is executable, so the lookup accepts it; only the exec fails, because the
  // interpreter is missing. The launch must notice that and go on to xterm instead of reporting
  // success.
  std::ofstream(broken) << "#!/nonexistent/interpreter\n";
  fs::permissions(broken, fs::perms(0755));
  FakeTerminal fallback(bin(), "xterm");
  ASSERT_TRUE(launch_in_terminal_with("/bin/agent", {}, "broken-term", bin().string()));
  FakeTerminalRecord record;
  ASSERT_TRUE(fallback.wait(record));
  EXPECT_EQ(record.argv, (std::vector<std::string>{"-e", "/bin/agent"}));
}

TEST_F(TerminalLaunch, NoTerminalIsUnsupported) {
  fs::create_directories(bin());
  // With bin empty, both an unset variable and one that names a missing terminal must end in the
  // same message.
  const Status status = launch_in_terminal_with("/bin/agent", {}, std::nullopt, search_path());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, kTerminalLaunchUnsupported);
  const Status missing = launch_in_terminal_with("/bin/agent", {}, "nowhere-term", search_path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kTerminalLaunchUnsupported);
}

}  // namespace
}  // namespace velmora::platform
