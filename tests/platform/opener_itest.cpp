// The opener through a fake xdg-open (a script recording its argv) and a fake
// file manager: a FileManager1 service on a private session bus started with
// dbus-run-session.

#include "platform/opener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fd.h"
#include "platform/process_spawn.h"
#include "support/fake_terminal_support.h"
#include "support/temp_home_support.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::test_support::FakeTerminal;
using velmora::test_support::FakeTerminalRecord;
using velmora::test_support::read_bytes;

void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, before the script can be run; a
  // file still open for writing cannot be executed.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms(0755));
}

// Each test has its own home, and its bin directory is the search path given to the opener, so a
// test decides which tools can be found there.
class Opener : public ::testing::Test {
 protected:
  fs::path bin() const { return home_.path() / "bin"; }
  OpenerOptions options() const { return {bin().string(), 2s}; }
  // A file whose name needs quoting in any shell.
  fs::path awkward_file() const {
    const fs::path path = home_.path() / "my dir" / "it's \"a\" file;$(id).toml";
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path;
  }

  velmora::test_support::TempHome home_;
};

TEST_F(Opener, OpenPathHandsTheAbsolutePathToXdgOpenAsOneArgument) {
  // Opened without O_CLOEXEC, so a plain spawn would pass it on. The fake is told its number and
  // records whether it is open in the launched program.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  FakeTerminal xdg(bin(), "xdg-open", leaked);
  const fs::path file = awkward_file();
  ASSERT_TRUE(open_path(file, options()));
  ::close(leaked);
  FakeTerminalRecord record;
  ASSERT_TRUE(xdg.wait(record));
  EXPECT_EQ(record.argv, std::vector<std::string>{file.string()});
  EXPECT_TRUE(velmora::test_support::leads_own_session(record.stat_line)) << record.stat_line;
  EXPECT_FALSE(record.probe_fd_open);
}

TEST_F(Opener, OpenUrlTakesOnlyWebLinks) {
  FakeTerminal xdg(bin(), "xdg-open");
  ASSERT_TRUE(open_url("https://example.com/a b?q='x'", options()));
  FakeTerminalRecord record;
  ASSERT_TRUE(xdg.wait(record));
  // The space becomes %20 and each single quote %27; the ? and = stay as they are.
  EXPECT_EQ(record.argv, std::vector<std::string>{"https://example.com/a%20b?q=%27x%27"});

  // Other schemes, a word that looks like an option and empty text are refused, and the message
  // repeats the input as given.
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "-e", "", "ftp://example.com/"}) {
    SCOPED_TRACE(refused);
    Status status = open_url(refused, options());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, std::string("Could not open ") + refused);
  }
}

TEST_F(Opener, FailuresSayCouldNotOpen) {
  const fs::path file = home_.path() / "config.toml";
  struct Case {
    const char* label;
    const char* script;  // nullptr: no xdg-open at all
    bool ok;
  };
  const std::vector<Case> cases{
      {"no xdg-open", nullptr, false},
      {"xdg-open fails", "exit 4\n", false},
      {"xdg-open killed", "kill -9 $$\n", false},
      {"xdg-open runs the program in the foreground", "exec sleep 5\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Emptied for each case, so that the first finds no xdg-open and no script is left from the
    // case before.
    fs::remove_all(bin());
    fs::create_directories(bin());
    if (c.script != nullptr) write_script(bin() / "xdg-open", c.script);
    const auto start = std::chrono::steady_clock::now();
    // Within the 300 ms `exit 4` and the killed script have ended and count as failures, while
    // `sleep 5` is still running and counts as opened. The 2 s bound shows that the call does not
    // wait for the sleep to end.
    Status status = open_path(file, {bin().string(), 300ms});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(status.ok(), c.ok);
    if (!status.ok()) {
      EXPECT_EQ(status.error().message, "Could not open " + file.string());
    }
  }
}

TEST_F(Opener, FileUriEncodesEverythingAQuoteOrSplitCouldUse) {
  EXPECT_EQ(file_uri("/home/u/a b/it's,x[1]\"y\"%.db"), "file:///home/u/a%20b/it%27s%2Cx%5B1%5D%22y%22%25.db");
  // Bytes above ASCII are encoded one by one: é is C3 A9 in UTF-8 and becomes %C3%A9.
  EXPECT_EQ(file_uri("/h/\xc3\xa9t\xc3\xa9.toml"), "file:///h/%C3%A9t%C3%A9.toml");
}

TEST_F(Opener, RevealWithoutAFileManagerOpensTheFolder) {
  FakeTerminal xdg(bin(), "xdg-open");
  const fs::path file = awkward_file();
  // gdbus is found but no session bus answers.
  const char* gdbus = "/usr/bin/gdbus";
  // Where gdbus is not installed there is no tool to ask a file manager, and the folder is
  // expected to open just the same.
  if (fs::exists(gdbus)) fs::create_symlink(gdbus, bin() / "gdbus");
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home_.path() / "no-bus").string()).c_str(), 1);
  Status status = reveal_path(file, options());
  // Restored before the ASSERT, which would leave the test and keep the altered address for later
  // tests.
  if (saved) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_TRUE(status.ok()) << status.error().message;
  FakeTerminalRecord record;
  ASSERT_TRUE(xdg.wait(record));
  EXPECT_EQ(record.argv, std::vector<std::string>{file.parent_path().string()});

  fs::remove(bin() / "xdg-open");
  Status failed = reveal_path(file, options());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Could not open " + file.string());
}

// A FileManager1 service recording each ShowItems call, on a session bus of
// its own that ends with it.
constexpr const char* kFakeFileManager = R"PY(
import os, sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
record, ready = sys.argv[1], sys.argv[2]
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
class FileManager(dbus.service.Object):
    @dbus.service.method('org.freedesktop.FileManager1', in_signature='ass', out_signature='')
    def ShowItems(self, uris, startup_id):
        with open(record, 'a') as out:
            out.write('|'.join(uris) + '\t' + startup_id + '\n')
bus = dbus.SessionBus()
name = dbus.service.BusName('org.freedesktop.FileManager1', bus)
FileManager(bus, '/org/freedesktop/FileManager1')
with open(ready + '.tmp', 'w') as out:
    out.write(os.environ['DBUS_SESSION_BUS_ADDRESS'])
os.rename(ready + '.tmp', ready)
GLib.MainLoop().run()
)PY";

// Runs kFakeFileManager on a bus of its own. The script writes the bus address to a temporary name
// and renames it to ready_, so once ready_ exists it is complete. If the spawn fails or 10 s pass,
// address() stays empty, which the test checks.
class FakeFileManager {
 public:
  explicit FakeFileManager(const fs::path& dir) : record_(dir / "show-items.txt"), ready_(dir / "bus-address") {
    const fs::path script = dir / "file_manager.py";
    std::ofstream(script) << kFakeFileManager;
    const Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    SpawnRequest request;
    request.argv = {"dbus-run-session", "--", "/usr/bin/python3", script.string(), record_.string(), ready_.string()};
    request.stdin_fd = request.stdout_fd = request.stderr_fd = null_fd.get();
    Result<pid_t> pid = spawn_in_new_session(request);
    if (!pid) return;
    pid_ = *pid;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(ready_) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    if (fs::exists(ready_)) address_ = read_bytes(ready_);
  }
  // The child leads a new session, so its pid is also its process group's id and the negative
  // value signals the programs it started in that group as well. After a failed spawn pid_ is -1
  // and nothing may be signalled or waited for: waitpid(-1) would take whichever child there is.
  ~FakeFileManager() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  const std::string& address() const { return address_; }
  std::string calls() const { return read_bytes(record_); }

 private:
  fs::path record_;
  fs::path ready_;
  pid_t pid_ = -1;
  std::string address_;
};

bool file_manager_tools_present() {
  // Names /usr/bin/python3 in full, as FakeFileManager does, so the modules are looked up by the
  // interpreter that will run the script.
  return std::system(
             "command -v dbus-run-session >/dev/null 2>&1 && "
             "/usr/bin/python3 -c 'import dbus, dbus.mainloop.glib; from gi.repository import GLib' "
             ">/dev/null 2>&1") == 0;
}

TEST_F(Opener, RevealAsksTheFileManagerOnThePrivateBusThroughEitherTool) {
  if (!file_manager_tools_present()) GTEST_SKIP() << "needs dbus-run-session and python3-dbus (scripts/install-deps)";
  FakeFileManager manager(home_.path());
  ASSERT_FALSE(manager.address().empty()) << "the fake file manager did not come up";
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", manager.address().c_str(), 1);

  FakeTerminal xdg(bin(), "xdg-open");
  const fs::path file = awkward_file();
  std::string expected;
  for (const char* tool : {"/usr/bin/gdbus", "/usr/bin/dbus-send"}) {
    SCOPED_TRACE(tool);
    if (!fs::exists(tool)) continue;
    // Only one tool is linked at a time, so each one has to make the call by itself.
    fs::remove(bin() / "gdbus");
    fs::remove(bin() / "dbus-send");
    fs::create_symlink(tool, bin() / fs::path(tool).filename());
    Status status = reveal_path(file, options());
    EXPECT_TRUE(status.ok()) << status.error().message;
    // One recorded line for each call: the URI, a tab, an empty startup id. A path that had been
    // split would show up joined with |.
    expected += file_uri(file) + "\t\n";
  }
  if (saved) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  EXPECT_EQ(manager.calls(), expected);
  EXPECT_FALSE(xdg.ran());
}

}  // namespace
}  // namespace velmora::platform
