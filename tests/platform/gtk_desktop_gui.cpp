// The GTK desktop on a real X server (Xvfb, started by run_gui_test.sh with a
// private session bus): the window, the page's bridge object, the refused
// origins, the close request with and without a tray host, and the tray menu
// as a StatusNotifierWatcher (tests/platform/fake_sni_watcher.py) sees it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gtk_desktop.h"
#include "support/fake_tray_support.h"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server answering every request with `page`, recording each
// request's head (or what came of it).
class PageServer {
 public:
  explicit PageServer(std::string page) : page_(std::move(page)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left zero and the kernel picks a free one; getsockname reads it back for
    // origin().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the body, when the members are initialised: mu_ and requests_ are declared after
    // thread_, and the thread uses both.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the socket it polls is closed. When idle it sees stop_ after at
  // most one 50 ms poll; a connection being read can hold it longer.
  ~PageServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so a test can go through it while the server thread adds
  // more.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Handles one connection at a time. The short poll, in place of a blocking accept, is what lets
  // the loop notice stop_.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      std::size_t head_end = std::string::npos;
      // Reads up to the blank line that ends the head. Two seconds of silence, a closed connection
      // or a read error also end the loop, with head_end still npos.
      while (head_end == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        head_end = in.find("\r\n\r\n");
      }
      // A connection that sends nothing loads nothing: WebKit may open one
      // ahead of a navigation that its policy then refuses.
      if (in.empty()) {
        ::close(c);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        // Without a complete head, head_end is npos and substr keeps everything received;
        // otherwise the blank line and any body bytes are dropped.
        requests_.push_back(in.substr(0, head_end));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
      [[maybe_unused]] const ssize_t w = ::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  std::string page_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Waits for `done` while running the default GTK main context on the calling thread; a plain sleep
// would hold up the window events and callbacks being waited for. `done` is checked before the
// deadline, so a condition that already holds gives true whatever the limit.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {}
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void pump_for(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  pump_until([&] { return std::chrono::steady_clock::now() > until; }, span + 1s);
}

// What the page does: shows whether it got the bridge object, then calls the
// bridge with its token, as the web interface's first call does.
const char* kPage = R"(<!doctype html><html><body style="background:#f4efe9;font:24px sans-serif">
<h1 id="state">waiting</h1><a id="ext" href="EXTERNAL">elsewhere</a>
<script>
const host = window.__VELMORA__;
document.getElementById("state").textContent = host ? "bridge object: window=" + host.window : "no bridge object";
if (host) fetch("/__velmora/invoke", {method: "POST", headers: {"content-type": "application/json",
  "x-velmora-token": host.token}, body: JSON.stringify({cmd: "get_snapshot", args: {}})}).catch(() => {});
</script></body></html>)";

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A GtkDesktop showing the page of `bridge`, its configured origin, with `other` as a foreign
// origin that records what reaches it. The callbacks capture this and push into actions and
// opened, so the fixture has to stay in place and outlive the desktop.
struct Fixture {
  std::filesystem::path home;
  std::unique_ptr<PageServer> other;
  std::unique_ptr<PageServer> bridge;
  std::vector<TrayAction> actions;
  std::vector<std::string> opened;
  std::unique_ptr<GtkDesktop> desktop;

  explicit Fixture(bool tray = true) {
    char tmpl[] = "/tmp/velmora-gtk-XXXXXX";
    home = ::mkdtemp(tmpl);
    other = std::make_unique<PageServer>("<html><body>other origin</body></html>");
    std::string page = kPage;
    // The link needs the port of `other`, so that server starts first and the placeholder, eight
    // characters long, is replaced before `bridge` takes the page.
    page.replace(page.find("EXTERNAL"), 8, other->origin() + "/landing");
    bridge = std::make_unique<PageServer>(page);
    DesktopSettings settings;
    settings.origin = bridge->origin();
    settings.token = kToken;
    settings.website_data = home / ".velmora" / "webview";
    settings.runtime_dir = home / "run";
    settings.tray = tray;
    DesktopCallbacks callbacks;
    callbacks.tray_action = [this](TrayAction a) { actions.push_back(a); };
    callbacks.open_external = [this](std::string url) { opened.push_back(std::move(url)); };
    auto created = GtkDesktop::create(std::move(settings), std::move(callbacks));
    // ASSERT macros return from the function and cannot be used in a constructor. A failed create
    // is reported here and leaves desktop null, which the tests check before using it.
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().message);
    if (created.ok()) desktop = std::move(*created);
  }
  // The desktop goes first, while the vectors its callbacks write to and both servers still exist.
  // The loop then runs briefly for events left over from the teardown, before the home with the
  // web view's data is deleted.
  ~Fixture() {
    desktop.reset();
    pump_for(100ms);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  GtkWindow* window() const { return GTK_WINDOW(desktop->native_window()); }
  WebKitWebView* view() const { return WEBKIT_WEB_VIEW(desktop->native_web_view()); }

  bool token_reached_bridge() {
    for (const std::string& r : bridge->requests()) {
      if (r.starts_with("POST /__velmora/invoke") && r.find(std::string("x-velmora-token: ") + kToken) != r.npos) {
        return true;
      }
    }
    return false;
  }
  void run_script(const std::string& js) {
    // No completion callback is given and the call returns before the script has run, so callers
    // pump the loop and look for the effect.
    webkit_web_view_evaluate_javascript(view(), js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

TEST(GtkDesktop, WindowMapsAtItsSizeAndThePageCallsTheBridgeWithItsToken) {
  Fixture f;
  ASSERT_TRUE(f.desktop);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(f.window())); }));
  int width = 0, height = 0;
  gtk_window_get_size(f.window(), &width, &height);
  EXPECT_EQ(width, 1260);
  EXPECT_EQ(height, 800);
  EXPECT_FALSE(gtk_window_get_decorated(f.window()));
  EXPECT_EQ(gtk_widget_get_name(GTK_WIDGET(f.window())), std::string("main"));

  ASSERT_TRUE(pump_until([&] { return f.token_reached_bridge(); })) << "no token-carrying call from the page";
  const auto mode = std::filesystem::status(f.home / ".velmora" / "webview").permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_all);

  // A picture of what the view shows, for a person to look at.
  pump_for(300ms);
  bool saved = false;
  // A lambda converted to a C callback cannot capture, so the address of `saved` travels through
  // the gpointer argument.
  struct Shot {
    bool* saved;
  } shot{&saved};
  webkit_web_view_get_snapshot(
      f.view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (surface == nullptr) return;
        const char* out = std::getenv("VELMORA_SNAPSHOT_PNG");
        cairo_surface_write_to_png(surface, out != nullptr ? out : "/tmp/velmora-gtk-window.png");
        cairo_surface_destroy(surface);
        *static_cast<Shot*>(data)->saved = true;
      },
      &shot);
  EXPECT_TRUE(pump_until([&] { return saved; }, 10s));
}

TEST(GtkDesktop, OtherOriginsNeverLoadAndFollowedLinksGoToTheBrowser) {
  Fixture f;
  ASSERT_TRUE(f.desktop);
  ASSERT_TRUE(pump_until([&] { return f.token_reached_bridge(); }));
  f.run_script("document.getElementById('ext').click();");
  ASSERT_TRUE(pump_until([&] { return !f.opened.empty(); }, 10s));
  EXPECT_EQ(f.opened.front(), f.other->origin() + "/landing");
  // A refused navigation gives no signal to wait for, so after both attempts the loop runs for a
  // fixed 1.5 s before the server's requests are examined.
  f.run_script("window.location.href = '" + f.other->origin() + "/script';");
  f.run_script("window.open('" + f.other->origin() + "/popup');");
  pump_for(1500ms);
  // The streamed front() is evaluated only when the expectation fails, which means the list has an
  // entry.
  EXPECT_TRUE(f.other->requests().empty()) << f.other->requests().front();
  for (const std::string& url : f.opened) EXPECT_TRUE(url.starts_with(f.other->origin())) << url;
  const char* uri = webkit_web_view_get_uri(f.view());
  EXPECT_TRUE(std::string(uri).starts_with(f.bridge->origin())) << uri;
}

TEST(GtkDesktop, WithoutATrayHostCloseMinimizesAndKeepsTheWindow) {
  Fixture f;
  ASSERT_TRUE(f.desktop);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(f.window())); }));
  pump_for(300ms);
  EXPECT_FALSE(f.desktop->has_tray_host());
  // The main loop handles the close request, so it has to run before the check. GTK still counts a
  // minimized window as visible but not a hidden one, which is what the check tells apart.
  gtk_window_close(f.window());
  pump_for(300ms);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(f.window())));
  f.desktop->show_main_window();
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(f.window())));
}

// The first line of the fake watcher starting with `prefix`, or "" after
// `limit` (pumping the GTK loop meanwhile). The limit only guards against a
// hang: the wait ends as soon as the line comes, and beside a full parallel
// test run the indicator once took longer than 20 s to register.
std::string wait_line(test_support::FakeTrayWatcher& watcher, std::string_view prefix,
                      std::chrono::milliseconds limit = 60s) {
  std::string found;
  pump_until(
      [&] {
        std::optional<std::string> line = watcher.take_line(prefix);
        if (line) found = *line;
        return line.has_value();
      },
      limit);
  return found;
}

TEST(GtkDesktop, ATrayHostSeesTheItemReadsTheMenuAndClicksIt) {
  // Started before the fixture so that a tray host is there when the desktop creates its item;
  // being the earlier local, it is also destroyed after the desktop.
  test_support::FakeTrayWatcher watcher(VELMORA_FAKE_SNI_WATCHER);
  ASSERT_FALSE(wait_line(watcher, "ready").empty()) << "the fake watcher did not start";
  Fixture f;
  ASSERT_TRUE(f.desktop);
  const std::string item = wait_line(watcher, "item ");
  ASSERT_FALSE(item.empty()) << "the indicator did not register";
  EXPECT_NE(item.find("id=velmora"), std::string::npos) << item;
  EXPECT_NE(item.find("title=Velmora"), std::string::npos) << item;
  const std::string menu = wait_line(watcher, "menu ");
  EXPECT_EQ(menu, "menu Open Velmora|Quit Velmora (restore agents)");
  // The watcher seeing the item does not prove that the desktop has noticed the host, and the
  // close request below turns out differently without one.
  ASSERT_TRUE(pump_until([&] { return f.desktop->has_tray_host(); }));

  // With a tray host a close request hides the window.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(f.window())); }));
  gtk_window_close(f.window());
  pump_for(200ms);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(f.window())));

  watcher.click_show();
  ASSERT_TRUE(pump_until([&] { return f.actions.size() == 1; }));
  EXPECT_EQ(f.actions[0], TrayAction::show_window);
  watcher.click_quit();
  ASSERT_TRUE(pump_until([&] { return f.actions.size() == 2; }));
  EXPECT_EQ(f.actions[1], TrayAction::safe_quit);
}

}  // namespace
}  // namespace velmora::platform

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // GTK has to be initialised before a test creates a window, so a missing display ends the
  // program with status 1 and no test is run.
  if (!velmora::platform::init_gtk(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under tests/platform/run_gui_test.sh\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
