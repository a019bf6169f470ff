// Executable search on temporary PATH folders, and the login-shell probe
// against fake shells (scripts that print what a shell's rc files might).

#include "platform/executable_search.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_home_support.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates missing parent folders and sets the mode after writing, so the umask has no say in the
// result.
void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

// This adds up to 0750, and the plain mode below to 0600.
constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
constexpr fs::perms kPlain = fs::perms::owner_read | fs::perms::owner_write;

// Fixture whose tool method puts a small script into a named folder of a temporary home and
// returns its full path, executable unless another mode is given.
class ExecutableSearch : public ::testing::Test {
 protected:
  fs::path dir(const char* name) const { return home_.path() / name; }
  std::string tool(const char* folder, const char* name, fs::perms mode = kExecutable) {
    const fs::path path = dir(folder) / name;
    write_file(path, "#!/bin/sh\nexit 0\n", mode);
    return path.string();
  }

  velmora::test_support::TempHome home_;
};

TEST_F(ExecutableSearch, FirstExecutableRegularFileInPathOrder) {
  tool("a", "agent", kPlain);                  // not executable
  fs::create_directories(dir("b") / "agent");  // a directory
  const std::string in_c = tool("c", "agent");
  const std::string in_d = tool("d", "agent");
  // The search must pass over a file without execute permission, a directory of the right name and
  // an empty entry before it reaches "c/". The trailing slash there must not appear twice in the
  // result.
  const std::string path =
      dir("a").string() + ":" + dir("b").string() + "::" + dir("c").string() + "/:" + dir("d").string();
  EXPECT_EQ(find_executable_in("agent", path), dir("c").string() + "/agent");
  EXPECT_EQ(find_executable_in("agent", dir("d").string()), in_d);
  EXPECT_EQ(find_executable_in("agent", dir("a").string() + ":" + dir("b").string()), std::nullopt);
  EXPECT_EQ(find_executable_in("missing", path), std::nullopt);
  EXPECT_EQ(find_executable_in("", path), std::nullopt);
  (void)in_c;
}

TEST_F(ExecutableSearch, NamesAreTriedAsGivenWithoutExtensions) {
  // Only agent.exe exists, so a lookup of "agent" would succeed only if extensions were tried.
  tool("a", "agent.exe");
  tool("a", "run.sh");
  EXPECT_EQ(find_executable_in("agent", dir("a").string()), std::nullopt);
  EXPECT_EQ(find_executable_in("run.sh", dir("a").string()), (dir("a") / "run.sh").string());
}

TEST_F(ExecutableSearch, RelativeDirectoriesAreSkipped) {
  tool("rel", "agent");
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the temporary home is removed.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(home_.path());
  // From the home folder, "rel" and "./rel" both lead to a real executable, so a miss means that
  // the entries were skipped and not that nothing was there.
  EXPECT_EQ(find_executable_in("agent", "rel:./rel:."), std::nullopt);
  fs::current_path(dir("rel"));
  // Now the tool is in the working directory itself, where "." or the empty entry after the colon
  // would find it.
  EXPECT_EQ(find_executable_in("agent", ".:"), std::nullopt);
  fs::current_path(old_cwd);
}

TEST_F(ExecutableSearch, PathsAreFoundOnlyWhenAbsolute) {
  const std::string absolute = tool("bin", "agent");
  const std::string plain = tool("bin", "notes", kPlain);
  fs::create_directories(dir("bin") / "folder");
  const fs::path link = dir("bin") / "link";
  fs::create_symlink(absolute, link);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(home_.path());
  // With an empty search path, a hit can come only from the absolute path itself.
  EXPECT_EQ(find_executable_in(absolute, ""), absolute);
  // The link's own path is returned, not the file it points to.
  EXPECT_EQ(find_executable_in(link.string(), ""), link.string());
  EXPECT_EQ(find_executable_in(plain, ""), std::nullopt);
  EXPECT_EQ(find_executable_in((dir("bin") / "folder").string(), ""), std::nullopt);
  // The working directory is the home folder, so this relative path names a real executable and is
  // refused all the same.
  EXPECT_EQ(find_executable_in("bin/agent", dir("bin").string()), std::nullopt);
  EXPECT_EQ(find_executable_in("./bin/agent", ""), std::nullopt);
  EXPECT_EQ(find_executable(absolute), absolute);
  EXPECT_EQ(find_executable("bin/agent"), std::nullopt);
  fs::current_path(old_cwd);
}

TEST_F(ExecutableSearch, NonUtf8PathsComeBackWithReplacementCharacters) {
  // The byte 0xFF cannot occur in UTF-8. The file is found through its raw path, while the
  // returned text has U+FFFD (EF BF BD) in place of that byte.
  const fs::path folder = home_.path() / "bad\xff";
  write_file(folder / "agent", "#!/bin/sh\n", kExecutable);
  EXPECT_EQ(find_executable_in("agent", folder.string()), (home_.path() / "bad\xEF\xBF\xBD" / "agent").string());
}

// Puts an environment variable back as it was.
class EnvRestore {
 public:
  explicit EnvRestore(const char* name) : name_(name) {
    // The value is copied because a later setenv may invalidate the pointer from getenv. An unset
    // variable leaves the optional empty, which the destructor tells apart from a variable set to
    // "".
    if (const char* value = std::getenv(name)) old_ = value;
  }
  EnvRestore(const EnvRestore&) = delete;
  EnvRestore& operator=(const EnvRestore&) = delete;
  ~EnvRestore() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the uses below pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A fake shell: a script run as `<script> <flag> <command>`.
class LoginShellProbe : public ExecutableSearch {
 protected:
  // These members put the environment back even when an ASSERT ends the test early, and they do so
  // before the base class removes the temporary home.
  EnvRestore path_{"PATH"};
  EnvRestore shell_{"SHELL"};
  std::string shell(const std::string& body) {
    // The counter gives each script its own file, so a test can create several without overwriting
    // one.
    const fs::path path = home_.path() / ("shell" + std::to_string(++shells_));
    write_file(path, "#!/bin/sh\n" + body, kExecutable);
    return path.string();
  }
  std::string file_text(const char* name) {
    std::ifstream in(home_.path() / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // True once process `pid` is dead: gone, or a zombie waiting for whichever
  // process adopted it to reap it.
  static bool dead(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');
    // No ')' means that the stat file could not be read because the process vanished after the
    // kill check, and that counts as dead too.
    return paren == std::string::npos || (paren + 2 < text.size() && text[paren + 2] == 'Z');
  }
  // Polls every 10 ms, since a killed process may take a moment to disappear. A limit of zero
  // returns false without looking.
  static bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (dead(pid)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string dir_text() const { return home_.path().string(); }

  int shells_ = 0;
};

TEST_F(LoginShellProbe, MarkerLines) {
  // The marker counts only at the start of a line, and the first such line decides, even when it
  // is empty. A trailing CR is dropped, a final newline is optional, invalid UTF-8 gives no
  // result, and the shell's exit status is ignored.
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"printf 'Welcome!\\n__VELMORA_PATH__/opt/a:/usr/bin\\n'", "/opt/a:/usr/bin"},
      {"printf 'motd\\r\\n__VELMORA_PATH__/opt/b\\r\\nmore\\r\\n'", "/opt/b"},
      {"printf '__VELMORA_PATH__/last-line-without-newline'", "/last-line-without-newline"},
      {"printf 'x __VELMORA_PATH__/not-at-start\\n__VELMORA_PATH__/second\\n'", "/second"},
      {"printf '__VELMORA_PATH__\\n__VELMORA_PATH__/later\\n'", std::nullopt},
      {"printf 'no marker here\\n'", std::nullopt},
      {"exit 3", std::nullopt},
      {"printf '__VELMORA_PATH__/bad\\377\\n'", std::nullopt},
      {"printf '__VELMORA_PATH__/after-failure\\n'; exit 1", "/after-failure"},
  };
  for (const auto& [body, expected] : rows) {
    EXPECT_EQ(parse_login_shell_path(shell(body), "-ilc", 2s), expected) << body;
  }
}

TEST_F(LoginShellProbe, RunsTheCommandWithTheFlag) {
  // Records the flag, then really runs the command it was given, so this test covers the probe's
  // own command and not just the parsing of canned output.
  const std::string fake = shell("printf '%s\\n' \"$1\" > \"" + dir_text() + "/flag\"; exec /bin/sh -c \"$2\"\n");
  ::setenv("PATH", "/probe/one:/usr/bin:/bin", 1);
  EXPECT_EQ(parse_login_shell_path(fake, "-lc", 2s), "/probe/one:/usr/bin:/bin");
  EXPECT_EQ(file_text("flag"), "-lc\n");
}

TEST_F(LoginShellProbe, LargeOutputBeforeTheMarkerDoesNotStall) {
  // 300000 bytes are more than a pipe normally holds, so the shell would block before printing the
  // marker if its output were not read while it runs.
  const std::string fake = shell("head -c 300000 /dev/zero | tr '\\0' x; printf '\\n__VELMORA_PATH__/big\\n'\n");
  EXPECT_EQ(parse_login_shell_path(fake, "-ilc", 3s), "/big");
  const std::string flood = shell("head -c 2000000 /dev/zero | tr '\\0' x; printf '\\n__VELMORA_PATH__/big\\n'\n");
  EXPECT_EQ(parse_login_shell_path(flood, "-ilc", 3s), std::nullopt);  // past the output cap
}

TEST_F(LoginShellProbe, HangingShellIsKilledAtTheDeadline) {
  // The marker is printed at once, yet the result must be empty: a shell still running at the
  // deadline has its output discarded.
  const std::string fake =
      shell("printf '__VELMORA_PATH__/never\\n'; sleep 30 & echo $! > \"" + dir_text() + "/child\"; wait\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(parse_login_shell_path(fake, "-ilc", 300ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  const pid_t child = std::stoi(file_text("child"));
  // The background sleep must die as well, not just the shell that started it.
  EXPECT_TRUE(gone_within(child, 2s));
}

TEST_F(LoginShellProbe, BackgroundJobHoldingStdoutDoesNotStallTheProbe) {
  // The shell exits at once but its sleep keeps stdout open, so a probe waiting for end of file
  // would sit there until its deadline.
  const std::string fake =
      shell("printf '__VELMORA_PATH__/bg\\n'; sleep 30 & echo $! > \"" + dir_text() + "/child\"; exit 0\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(parse_login_shell_path(fake, "-ilc", 5s), "/bg");
  // The limit of 2 s lies below the 5 s deadline, which shows that the probe returned because the
  // shell exited.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  const pid_t child = std::stoi(file_text("child"));
  EXPECT_TRUE(gone_within(child, 2s));
}

TEST_F(LoginShellProbe, OwnSessionAndNoInheritedDescriptors) {
  // A descriptor opened without O_CLOEXEC, as a library might leave one.
  const int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 57);
  ASSERT_GE(leaked, 57);
  // Fields 5 and 6 of the stat line are the process group and the session; both equal $$ when the
  // shell leads its own. The script also checks that stdin is no terminal and that stderr is
  // /dev/null, then reports three words after the marker.
  const std::string fake =
      shell("if [ -e /proc/$$/fd/" + std::to_string(leaked) +
            " ]; then fd=leaked; else fd=closed; fi\n"
            "sid=$(cut -d' ' -f6 /proc/$$/stat); pgid=$(cut -d' ' -f5 /proc/$$/stat)\n"
            "if [ \"$sid\" = $$ ] && [ \"$pgid\" = $$ ]; then own=own; else own=shared; fi\n"
            "if [ -t 0 ] || [ \"$(readlink /proc/$$/fd/2)\" != /dev/null ]; then io=tty; else io=null; fi\n"
            "printf '__VELMORA_PATH__%s,%s,%s\\n' $fd $own $io\n");
  EXPECT_EQ(parse_login_shell_path(fake, "-ilc", 2s), "closed,own,null");
  ::close(leaked);
}

TEST_F(LoginShellProbe, ShellThatCannotStart) {
  EXPECT_EQ(parse_login_shell_path((home_.path() / "no-such-shell").string(), "-ilc", 1s), std::nullopt);
  // A file that exists but lacks execute permission ends the same way as a missing one.
  EXPECT_EQ(parse_login_shell_path(tool("x", "not-a-script", kPlain), "-ilc", 1s), std::nullopt);
}

TEST_F(LoginShellProbe, SearchPathPutsTheLoginShellFirst) {
  ::setenv("PATH", "/process/a:/process/b", 1);
  ::setenv("SHELL", shell("printf '__VELMORA_PATH__/login/a\\n'\n").c_str(), 1);
  // The login path comes first and the process PATH is appended after a colon.
  EXPECT_EQ(compute_login_shell_path(2s), "/login/a:/process/a:/process/b");

  // -ilc fails (no marker), -lc answers.
  ::setenv("SHELL", shell("[ \"$1\" = -lc ] && printf '__VELMORA_PATH__/login/lc\\n'\n").c_str(), 1);
  EXPECT_EQ(compute_login_shell_path(2s), "/login/lc:/process/a:/process/b");

  // No shell at all: the process PATH stands in for the login one.
  ::setenv("SHELL", (home_.path() / "missing-shell").c_str(), 1);
  // Repeated folders are kept, not merged.
  EXPECT_EQ(compute_login_shell_path(1s), "/process/a:/process/b:/process/a:/process/b");
}

TEST_F(LoginShellProbe, FindExecutableUsesTheLoginShellPathOnce) {
  // This folder is not in the process PATH, so the tool can be found only through what the fake
  // shell prints.
  const std::string found = tool("login-bin", "velmora-probe-agent");
  // Each start of the fake shell appends a line to this file.
  const std::string counter = dir_text() + "/runs";
  ::setenv("PATH", "/usr/bin:/bin", 1);
  ::setenv(
      "SHELL",
      shell("echo run >> \"" + counter + "\"; printf '__VELMORA_PATH__" + dir("login-bin").string() + "\\n'\n").c_str(),
      1);
  EXPECT_EQ(find_executable("velmora-probe-agent"), found);
  EXPECT_EQ(find_executable("velmora-probe-agent"), found);
  // Found through the process PATH that follows the login folder; /usr/bin stands before /bin
  // there, which settles the expected path.
  EXPECT_EQ(find_executable("sh"), "/usr/bin/sh");
  // Three lookups have left a single line, so the probed path was reused after the first.
  EXPECT_EQ(file_text("runs"), "run\n");
}

}  // namespace
}  // namespace velmora::platform
