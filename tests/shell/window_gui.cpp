// The real executable with its window, on Xvfb with a private session bus
// (tests/platform/run_gui_test.sh) and a network namespace of its own (the
// gateway port is fixed): the window maps at its size, the page loaded from
// the bridge closes it with Ctrl+W through its host function, the gateway
// answers while it is hidden, the tray (a fake StatusNotifierWatcher) shows it
// again and quits safely, and without a tray start goes on and SIGTERM quits
// safely. Both quits must put a connected agent back.

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agents/adapters/claude_code.h"
#include "agents/ownership/ownership_record.h"
#include "platform/gtk_desktop.h"
#include "platform/process_spawn.h"
#include "support/fake_tray_support.h"
#include "support/ownership_support.h"
#include "support/private_network_support.h"
#include "support/program_run_support.h"
#include "support/raw_http_support.h"
#include "support/temp_home_support.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::kFixedGatewayPort;
using test_support::read_bytes;
using test_support::TempHome;

[[maybe_unused]] const auto* const kPrivateNetwork =
    ::testing::AddGlobalTestEnvironment(new test_support::PrivateNetwork);

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = 50ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The program with HOME given and its output in files there (a window's
// libraries can write much to standard error; a pipe nobody reads would stall).
struct Program {
  explicit Program(const fs::path& home) : out_file(home / "stdout.txt"), err_file(home / "stderr.txt") {
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    platform::SpawnRequest request;
    request.argv = {VELMORA_EXECUTABLE};
    request.environment = test_support::environment_with_home(home);
    request.stdin_fd = null_fd;
    request.stdout_fd = out;
    request.stderr_fd = err;
    Result<pid_t> spawned = platform::spawn_in_new_session(request);
    ::close(out);
    ::close(err);
    ::close(null_fd);
    if (!spawned.ok()) throw std::runtime_error(spawned.error().full_message());
    pid = *spawned;
  }
  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The exit status once it ended, or -1 after `limit`.
  int wait_exit(std::chrono::seconds limit) {
    int status = -1;
    const bool ended = eventually(
        [&] {
          int s = 0;
          if (::waitpid(pid, &s, WNOHANG) != pid) return false;
          status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
          return true;
        },
        limit, 10ms);
    if (ended) pid = -1;
    return ended ? status : -1;
  }
  std::string err() const { return read_text(err_file); }

  fs::path out_file, err_file;
  pid_t pid = -1;
};

// The first line of the fake tray host starting with `prefix`, or "" after
// `limit`.
std::string wait_line(test_support::FakeTrayWatcher& watcher, std::string_view prefix,
                      std::chrono::milliseconds limit = 30s) {
  std::string found;
  eventually(
      [&] {
        std::optional<std::string> line = watcher.take_line(prefix);
        if (line) found = *line;
        return line.has_value();
      },
      limit, 20ms);
  return found;
}

int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;  // a window that went away between two calls
}

// The X server as a user sees it: windows, keys, pictures.
class Screen {
 public:
  Screen() : d_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignore_x_errors); }
  ~Screen() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool open() const { return d_ != nullptr; }

  // The top-level window named "Velmora" that is at least the minimum size.
  Window main_window() {
    Window root = DefaultRootWindow(d_), parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(d_, root, &root, &parent, &children, &count) == 0) return 0;
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      if (XFetchName(d_, children[i], &name) != 0 && name != nullptr) {
        XWindowAttributes a{};
        if (std::strcmp(name, "Velmora") == 0 && XGetWindowAttributes(d_, children[i], &a) != 0 && a.width >= 960) {
          found = children[i];
        }
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }
  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) != 0 && a.map_state == IsViewable;
  }
  std::pair<int, int> size(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    return {a.width, a.height};
  }
  // Ctrl+W into the window, as the user would type it.
  void press_ctrl_w(Window w) {
    XSetInputFocus(d_, w, RevertToParent, CurrentTime);
    const KeyCode ctrl = XKeysymToKeycode(d_, XK_Control_L), key = XKeysymToKeycode(d_, XK_w);
    XTestFakeKeyEvent(d_, ctrl, True, 0);
    XTestFakeKeyEvent(d_, key, True, 0);
    XTestFakeKeyEvent(d_, key, False, 0);
    XTestFakeKeyEvent(d_, ctrl, False, 0);
    XSync(d_, False);
  }
  // Writes what the window shows to a PNG file; the number of distinct colours
  // (0 when the picture could not be taken).
  std::size_t picture(Window w, const fs::path& png) {
    const auto [width, height] = size(w);
    XImage* image =
        XGetImage(d_, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    std::set<unsigned long> colours;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        colours.insert(p & 0xffffff);
        guchar* out = pixels + y * stride + x * 3;
        out[0] = static_cast<guchar>((p >> 16) & 0xff);
        out[1] = static_cast<guchar>((p >> 8) & 0xff);
        out[2] = static_cast<guchar>(p & 0xff);
      }
    }
    XDestroyImage(image);
    gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return colours.size();
  }

 private:
  Display* d_;
};

fs::path picture_path(const std::string& name) {
  const char* dir = std::getenv("VELMORA_SNAPSHOT_DIR");
  return fs::path(dir != nullptr && *dir != '\0' ? dir : "/tmp") / name;
}

// A Claude Code settings file connected to the gateway, and its text before.
struct ConnectedAgent {
  explicit ConnectedAgent(const TempHome& home) : settings(home.path() / ".claude" / "settings.json") {
    test_support::write_file(settings, original);
    connected =
        agents::connect_claude_code(kFixedGatewayPort, "model/a", test_support::test_catalog(), settings).ok() &&
        read_bytes(settings) != original;
  }
  bool restored() const {
    return read_bytes(settings) == original && !test_support::present(agents::ownership_record_path(settings));
  }
  fs::path settings;
  std::string original = "{\n  \"theme\": \"dark\"\n}";
  bool connected = false;
};

int gateway_health() {
  std::optional<test_support::RawReply> r =
      test_support::round_trip(kFixedGatewayPort, test_support::get_request(kFixedGatewayPort, "/health"));
  return r ? r->status : 0;
}

TEST(Window, ClosedByThePageShownAndQuitFromTheTray) {
  VELMORA_SKIP_WITHOUT_PRIVATE_NETWORK();
  Screen screen;
  ASSERT_TRUE(screen.open());
  test_support::FakeTrayWatcher watcher(VELMORA_FAKE_SNI_WATCHER);
  ASSERT_FALSE(wait_line(watcher, "ready").empty()) << "the fake watcher did not start";
  TempHome home;
  ConnectedAgent agent(home);
  ASSERT_TRUE(agent.connected);

  Program program(home.path());
  const std::string item = wait_line(watcher, "item ");
  ASSERT_FALSE(item.empty()) << "no tray item; stderr: " << program.err();
  EXPECT_NE(item.find("id=velmora"), std::string::npos) << item;
  EXPECT_NE(item.find("title=Velmora"), std::string::npos) << item;
  EXPECT_EQ(wait_line(watcher, "menu "), "menu Open Velmora|Quit Velmora (restore agents)");

  Window window = 0;
  ASSERT_TRUE(eventually([&] { return (window = screen.main_window()) != 0 && screen.viewable(window); }, 30s))
      << program.err();
  EXPECT_EQ(screen.size(window), std::make_pair(1260, 800));

  // The page reaches its host function only once it is loaded from the bridge
  // with the token: until then the keys do nothing.
  ASSERT_TRUE(eventually(
      [&] {
        screen.press_ctrl_w(window);
        return !screen.viewable(window);
      },
      60s, 1000ms))
      << "the page never closed the window; stderr: " << program.err();
  EXPECT_TRUE(eventually([] { return gateway_health() == 200; }, 10s)) << "the gateway does not answer while hidden";
  EXPECT_NE(program.wait_exit(1s), 0) << "closing the window ended the program";

  watcher.click_show();
  ASSERT_TRUE(eventually([&] { return screen.viewable(window); }, 10s));
  const fs::path png = picture_path("velmora-window-tray.png");
  EXPECT_TRUE(eventually([&] { return screen.picture(window, png) > 16; }, 30s, 500ms))
      << "the window shows (almost) one colour: " << png;

  watcher.click_quit();
  EXPECT_EQ(program.wait_exit(30s), 0) << program.err();
  EXPECT_TRUE(agent.restored()) << read_bytes(agent.settings);
}

TEST(Window, WithoutATrayStartGoesOnCloseKeepsTheWindowAndSigtermQuitsSafely) {
  VELMORA_SKIP_WITHOUT_PRIVATE_NETWORK();
  Screen screen;
  ASSERT_TRUE(screen.open());
  TempHome home;
  ConnectedAgent agent(home);
  ASSERT_TRUE(agent.connected);

  Program program(home.path());
  Window window = 0;
  ASSERT_TRUE(eventually([&] { return (window = screen.main_window()) != 0 && screen.viewable(window); }, 30s))
      << program.err();
  EXPECT_EQ(screen.size(window), std::make_pair(1260, 800));
  EXPECT_TRUE(eventually([&] { return program.err().find(platform::kNoTrayMessage) != std::string::npos; }, 10s))
      << program.err();
  EXPECT_TRUE(eventually([] { return gateway_health() == 200; }, 20s));

  // The page is drawn (a blank window has one colour), then a close request:
  // a hidden window could not be brought back, so it stays.
  const fs::path png = picture_path("velmora-window.png");
  EXPECT_TRUE(eventually([&] { return screen.picture(window, png) > 16; }, 60s, 500ms))
      << "the window shows (almost) one colour: " << png;
  screen.press_ctrl_w(window);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(screen.viewable(window));

  ::kill(program.pid, SIGTERM);
  EXPECT_EQ(program.wait_exit(30s), 0) << program.err();
  EXPECT_TRUE(agent.restored()) << read_bytes(agent.settings);
}

}  // namespace
}  // namespace velmora
