// The updater against a loopback HTTPS publisher with its own CA: the manifest
// check, the download, the verification and the replacement of the executable.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "http/http_client.h"
#include "shell/updater.h"
#include "support/run_async_support.h"
#include "support/temp_home_support.h"
#include "support/update_publisher_support.h"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;

using test_support::read_bytes;
using test_support::update_fixture;

// The publisher and a client that trusts it.
struct Publisher : test_support::UpdatePublisher {
  Publisher() {
    http::ClientOptions options;
    options.ca_file = ca.string();
    client = http::HttpClient::create(std::move(options)).value();
  }
  std::string manifest_for(const std::string& version, const std::string& signature_file) const {
    return UpdatePublisher::manifest_for(version, signature_file, "n", "d");
  }
  UpdaterSettings settings() const { return {url() + "latest.json", base64_encode(update_fixture("publisher.pub"))}; }

  std::shared_ptr<http::HttpClient> client;
};

TEST(Updater, CheckTable) {
  Publisher pub;
  struct Case {
    const char* label;
    std::string manifest;
    int status;
    const char* error;  // nullptr: success
    bool offer;
  };
  const std::string sig = update_fixture("payload.bin.minisig");
  const Case cases[] = {
      {"newer build offered", pub.manifest_for("0.1.8", sig), 200, nullptr, true},
      {"current build", pub.manifest_for("0.1.7", sig), 200, nullptr, false},
      {"no entry for this platform", R"({"version":"0.2.0","platforms":{}})", 200,
       "This release does not include an update for your platform yet.", false},
      {"publisher answers 404", "missing", 404, "Could not check for updates: status 404", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    pub.set_manifest(c.manifest, c.status);
    auto checked = test_support::run_async(check_for_update(*pub.client, pub.settings(), "0.1.7"));
    if (c.error) {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message, c.error);
    } else {
      ASSERT_TRUE(checked.ok()) << checked.error().message;
      EXPECT_EQ(checked.value().has_value(), c.offer);
    }
  }
  // Without a manifest URL updates are off: no request, no update.
  auto off = test_support::run_async(check_for_update(*pub.client, UpdaterSettings{}, "0.1.7"));
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off.value().has_value());
  // The manifest is fetched over https only.
  UpdaterSettings plain = pub.settings();
  plain.manifest_url = "http://127.0.0.1:1/latest.json";
  auto refused = test_support::run_async(check_for_update(*pub.client, plain, "0.1.7"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Invalid update manifest");
}

TEST(Updater, InstallsOnlyAVerifiedDownload) {
  Publisher pub;
  const fs::path exe = pub.home.path() / "bin" / "velmora";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "old build";
  fs::permissions(exe, fs::perms(0700));

  auto offer_for = [&](const std::string& sig_file) {
    pub.set_manifest(pub.manifest_for("0.1.8", sig_file));
    return test_support::run_async(check_for_update(*pub.client, pub.settings(), "0.1.7")).value().value();
  };
  auto install = [&](const UpdateOffer& offer, std::uint64_t cap = kMaxUpdateBytes) {
    std::vector<std::uint64_t> seen;
    Status s = test_support::run_async(download_and_install_update(
        *pub.client, pub.settings(), offer, exe,
        [&](std::uint64_t got, std::optional<std::uint64_t>) { seen.push_back(got); }, cap));
    return std::make_pair(s, seen);
  };
  auto leftovers = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(exe.parent_path())) n += e.path() != exe;
    return n;
  };

  // A tampered download is refused and the old program stays, with no file left over.
  pub.set_payload("hellO\n");
  auto [tampered, _] = install(offer_for(update_fixture("payload.bin.minisig")));
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error().message, "The update signature does not match the file");
  EXPECT_EQ(read_bytes(exe), "old build");
  EXPECT_EQ(leftovers(), 0);

  // Over the cap: refused before anything is written.
  pub.set_payload(update_fixture("payload.bin"));
  auto [capped, __] = install(offer_for(update_fixture("payload.bin.minisig")), 3);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().message, "The update is larger than 3 bytes");
  EXPECT_EQ(read_bytes(exe), "old build");

  // The verified build replaces the program, executable, and progress reached the end.
  auto [installed, progress] = install(offer_for(update_fixture("payload.bin.minisig")));
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_EQ(read_bytes(exe), update_fixture("payload.bin"));
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), update_fixture("payload.bin").size());
  EXPECT_EQ(leftovers(), 0);
}

TEST(Updater, AnUninstallablePlaceFailsCleanly) {
  test_support::TempHome home;
  // A regular file where the executable's folder should be: nothing can be created.
  std::ofstream(home.path() / "not-a-folder") << "x";
  Status s = install_executable(home.path() / "not-a-folder" / "velmora", "new build");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().message.starts_with("Could not install the update: ")) << s.error().message;
  EXPECT_EQ(read_bytes(home.path() / "not-a-folder"), "x");
}

}  // namespace
}  // namespace velmora::shell
