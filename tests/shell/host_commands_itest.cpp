// The page's shell.* host functions through the command table: window calls
// reaching the host, the version, the update check and install against a
// loopback HTTPS publisher, restart as an exit request, and refused links.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/version.h"
#include "shell/host_commands.h"
#include "shell/shell_support.h"
#include "support/temp_home_support.h"
#include "support/update_publisher_support.h"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;

using ::velmora::test_support::read_bytes;
using ::velmora::test_support::update_fixture;

// Records what the commands ask of it; maximize and the tray question answer
// from threads of their own, as the window's own thread would. The commands
// call it from the runtime's threads, two at once as well: all its state is
// under `mu_`, the answers' threads too.
class FakeHost final : public Host {
 public:
  ~FakeHost() override {
    // An answer can end its call before the call that started it has returned
    // here: the lock waits for that one, then every answer is joined.
    std::vector<std::thread> answers;
    {
      std::lock_guard lock(mu_);
      answers.swap(answers_);
    }
    for (std::thread& t : answers) t.join();
  }
  void show_main_window() override {}
  void emit_event(std::string_view, const nlohmann::json&) override {}
  void request_exit(int code) override { record("exit " + std::to_string(code)); }
  int run(const std::function<bool(int)>&) override { return 0; }
  bool has_window() const override { return true; }
  void minimize_window() override { record("minimize"); }
  void close_window() override { record("close"); }
  void start_window_drag() override { record("drag"); }
  void start_window_resize(std::string_view edge) override { record("resize " + std::string(edge)); }
  void toggle_maximize_window(std::function<void(bool)> done) override {
    std::lock_guard lock(mu_);
    calls_.push_back("maximize");
    maximized_ = !maximized_;
    answer_from_another_thread(std::move(done), maximized_);
  }
  void query_tray(std::function<void(bool)> done) override {
    std::lock_guard lock(mu_);
    calls_.push_back("tray");
    answer_from_another_thread(std::move(done), true);
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // With `mu_` held; `done` takes no lock of this host.
  void answer_from_another_thread(std::function<void(bool)> done, bool answer) {
    answers_.emplace_back([done = std::move(done), answer] { done(answer); });
  }

  std::mutex mu_;
  std::vector<std::string> calls_;    // guarded by mu_
  bool maximized_ = false;            // guarded by mu_
  std::vector<std::thread> answers_;  // guarded by mu_
};

struct HostTest {
  HostTest() {
    env = make_host_command_env(std::nullopt);
    env->host.store(&host);
    register_host_commands(t.table, env);
  }
  ~HostTest() { env->host.store(nullptr); }

  test_support::TestApp t;
  FakeHost host;
  std::shared_ptr<HostCommandEnv> env;
};

TEST(HostCommands, WindowCallsReachTheHostAndMaximizeAnswersItsState) {
  HostTest h;
  struct Case {
    const char* cmd;
    nlohmann::json args;
    nlohmann::json answer;
    const char* call;
  };
  const std::vector<Case> cases = {
      {"shell.window_minimize", nlohmann::json::object(), nullptr, "minimize"},
      {"shell.window_close", nlohmann::json::object(), nullptr, "close"},
      {"shell.window_start_drag", nlohmann::json::object(), nullptr, "drag"},
      {"shell.window_start_resize", {{"edge", "ne"}}, nullptr, "resize ne"},
      {"shell.window_toggle_maximize", nlohmann::json::object(), true, "maximize"},
      {"shell.window_toggle_maximize", nlohmann::json::object(), false, "maximize"},
      {"shell.has_tray", nlohmann::json::object(), true, "tray"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    CommandResult r = h.t.call(c.cmd, c.args);
    ASSERT_TRUE(r.ok()) << c.cmd << ": " << r.error().message;
    EXPECT_EQ(nlohmann::json(*r), c.answer) << c.cmd;
    expected.push_back(c.call);
  }
  EXPECT_EQ(h.host.calls(), expected);
}

// The page can ask the host several questions at once, and the runtime's
// threads then call the host at the same time: each call gets its own answer.
TEST(HostCommands, QuestionsAskedAtOnceEachGetTheirOwnAnswer) {
  HostTest h;
  constexpr int kEach = 8;
  std::vector<std::future<CommandResult>> toggles, trays;
  for (int i = 0; i < kEach; ++i) {
    toggles.push_back(h.t.start("shell.window_toggle_maximize", nlohmann::json::object()));
    trays.push_back(h.t.start("shell.has_tray", nlohmann::json::object()));
  }
  // Waited for without a bound, so no slow machine can fail it; a lost answer hangs.
  auto answer_of = [](std::future<CommandResult>& call) -> nlohmann::json {
    CommandResult r = call.get();
    return r.ok() ? nlohmann::json(*r) : nlohmann::json(r.error().message);
  };
  int maximized = 0;
  for (auto& call : toggles) {
    const nlohmann::json answer = answer_of(call);
    ASSERT_TRUE(answer.is_boolean()) << answer;
    maximized += answer.get<bool>() ? 1 : 0;
  }
  for (auto& call : trays) EXPECT_EQ(answer_of(call), true);
  // Each toggle flipped the state once, so half of them saw it maximized.
  EXPECT_EQ(maximized, kEach / 2);
  const std::vector<std::string> calls = h.host.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "maximize"), kEach);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "tray"), kEach);
}

TEST(HostCommands, ArgumentsAreCheckedAndNamesAreExact) {
  HostTest h;
  CommandResult missing = h.t.call("shell.window_start_resize");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "Invalid argument `edge` for command shell.window_start_resize: missing required key");
  CommandResult wrong = h.t.call("shell.open_url", {{"url", 5}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message.rfind("Invalid argument `url` for command shell.open_url: ", 0), 0u);
  for (const char* name : {"shell.Window_minimize", "shell.window_minimize ", "window_minimize", "shell.nope"}) {
    CommandResult r = h.t.call(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message, std::string("Unknown command: ") + name);
  }
  EXPECT_TRUE(h.host.calls().empty());
  // The 34 commands are still the 34: the host functions are listed apart.
  EXPECT_EQ(command_entries().size(), 34u);
}

TEST(HostCommands, VersionRestartAndAHostNotYetThere) {
  HostTest h;
  CommandResult version = h.t.call("shell.app_version");
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(nlohmann::json(*version), std::string(app_version()));

  ASSERT_TRUE(h.t.call("shell.restart").ok());
  // The exit request follows the answer.
  for (int i = 0; i < 200 && h.host.calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(h.host.calls(), std::vector<std::string>{"exit 2147483647"});

  h.env->host.store(nullptr);
  for (const char* cmd : {"shell.window_minimize", "shell.window_toggle_maximize", "shell.restart"}) {
    CommandResult r = h.t.call(cmd);
    ASSERT_FALSE(r.ok()) << cmd;
    EXPECT_EQ(r.error().message, "The window is not ready yet");
  }
}

TEST(HostCommands, OnlyWebLinksAreOpened) {
  HostTest h;
  // Nothing reaches a browser: each is refused before the opener runs anything.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "not a url"}) {
    CommandResult r = h.t.call("shell.open_url", {{"url", url}});
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().message, std::string("Could not open ") + url);
  }
}

// The publisher, its manifest in the form the page shows.
struct Publisher : ::velmora::test_support::UpdatePublisher {
  std::string manifest_for(const std::string& version) const {
    return UpdatePublisher::manifest_for(version, update_fixture("payload.bin.minisig"), "Faster", "2026-12-16");
  }
  void configure(HostCommandEnv& env) const {
    env.manifest_url = url() + "latest.json";
    env.public_key = base64_encode(update_fixture("publisher.pub"));
    env.client_options.ca_file = ca.string();
  }
};

TEST(HostCommands, WithoutAManifestURLThereIsNoUpdateAndNothingToInstall) {
  HostTest h;
  ASSERT_TRUE(h.env->manifest_url.empty()) << "this build has an update URL";
  CommandResult checked = h.t.call("shell.check_update");
  ASSERT_TRUE(checked.ok()) << checked.error().message;
  EXPECT_TRUE(checked->is_null());
  CommandResult install = h.t.call("shell.download_and_install_update", {{"onProgress", {{"__channel", true}}}});
  ASSERT_FALSE(install.ok());
  EXPECT_EQ(install.error().message, "There is no update to install; check for updates first");
}

TEST(HostCommands, TheCheckedOfferIsDownloadedVerifiedAndInstalledWithProgress) {
  HostTest h;
  Publisher pub;
  pub.configure(*h.env);
  const fs::path exe = pub.home.path() / "bin" / "velmora";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "old build";
  h.env->executable = exe;

  std::mutex mu;
  std::vector<nlohmann::json> progress;
  auto install = [&] {
    CommandContext context;
    context.app = h.t.app;
    context.progress = [&](std::string_view line) {
      std::lock_guard lock(mu);
      progress.push_back(nlohmann::json::parse(line));
    };
    nlohmann::json args = {{"onProgress", {{"__channel", true}}}};
    return h.t.call("shell.download_and_install_update", args, context);
  };

  // A manifest without a newer version: nothing offered, nothing to install.
  pub.set_manifest(pub.manifest_for(std::string(app_version())));
  CommandResult same = h.t.call("shell.check_update");
  ASSERT_TRUE(same.ok()) << same.error().message;
  EXPECT_TRUE(same->is_null());
  EXPECT_FALSE(install().ok());

  pub.set_manifest(pub.manifest_for("0.1.8"));
  CommandResult offer = h.t.call("shell.check_update");
  ASSERT_TRUE(offer.ok()) << offer.error().message;
  EXPECT_EQ(offer->dump(), R"({"version":"0.1.8","notes":"Faster","date":"2026-12-16"})");

  // The publisher's file changes after the check: the signature no longer
  // matches and the program stays as it was.
  pub.set_payload("hellO\n");
  CommandResult tampered = install();
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error().message, "The update signature does not match the file");
  EXPECT_EQ(read_bytes(exe), "old build");

  pub.set_payload(update_fixture("payload.bin"));
  progress.clear();
  CommandResult installed = install();
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_TRUE(installed->is_null());
  EXPECT_EQ(read_bytes(exe), update_fixture("payload.bin"));
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::lock_guard lock(mu);
  ASSERT_FALSE(progress.empty());
  const auto size = update_fixture("payload.bin").size();
  EXPECT_EQ(progress.back(), nlohmann::json({{"downloaded", size}, {"total", size}}));
}

TEST(HostCommands, ANewerReleaseWithoutThisPlatformIsReportedInThePagesWords) {
  HostTest h;
  Publisher pub;
  pub.configure(*h.env);
  pub.set_manifest(
      R"({"version":"9.0.0","notes":"","pub_date":"","platforms":{"darwin-aarch64":{"url":"https://x/y","signature":"c2ln"}}})");
  CommandResult r = h.t.call("shell.check_update");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "This release does not include an update for your platform yet.");
}

}  // namespace
}  // namespace velmora::shell
