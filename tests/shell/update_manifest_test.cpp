/*
 * Checks version comparison and the reading of update manifests with one table each. The manifest
 * table is read as if 0.1.7 were installed, and every row ends in an error, no offer or an offer.
 */
#include <gtest/gtest.h>

#include "shell/update_manifest.h"

namespace velmora::shell {
namespace {

TEST(UpdateManifest, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    // The sign of a compared with b, or nullopt when either text is not a version.
    std::optional<int> order;
  };
  // Parts compare as numbers, so 0.1.10 is above 0.1.9 although it sorts lower as text, and 0.2
  // stands for 0.2.0. A pre-release is below its own release but above earlier ones; build
  // metadata has no weight.
  const Case cases[] = {
      {"0.1.7", "0.1.7", 0},           {"0.1.8", "0.1.7", 1},
      {"0.1.10", "0.1.9", 1},          {"0.2", "0.1.9", 1},
      {"v0.1.7", "0.1.7", 0},          {"1.0.0-beta", "1.0.0", -1},
      {"1.0.0-beta", "0.9.9", 1},      {"1.0.0-alpha", "1.0.0-beta", -1},
      {"1.0.0+build.5", "1.0.0", 0},   {"1.0.0.1", "1.0.0", std::nullopt},
      {"1..0", "1.0.0", std::nullopt}, {"", "1.0.0", std::nullopt},
      {"1.x", "1.0", std::nullopt},    {"1.0.0-", "1.0.0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_versions(c.a, c.b), c.order);
  }
}

TEST(UpdateManifest, ReadTable) {
  // Spliced between the braces of "platforms" in the rows below, which is why it has no outer
  // braces.
  const std::string platform_entry =
      R"("linux-x86_64": {"url": "https://updates.example/velmora-0.1.8", "signature": "c2ln"})";
  struct Case {
    const char* label;
    std::string json;
    const char* error;   // nullptr: no error
    bool offer = false;  // when no error: an offer is made
  };
  // The version decides before the platforms are looked at: 0.1.6 with no platforms is simply no
  // offer, while 0.1.8 without ours is an error.
  const Case cases[] = {
      {"newer with our platform",
       R"({"version":"0.1.8","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z","platforms":{)" + platform_entry + "}}",
       nullptr, true},
      {"same version", R"({"version":"0.1.7","platforms":{)" + platform_entry + "}}", nullptr, false},
      {"older version", R"({"version":"0.1.6","platforms":{)" + platform_entry + "}}", nullptr, false},
      {"older version without our platform", R"({"version":"0.1.6","platforms":{}})", nullptr, false},
      {"newer without our platform",
       R"({"version":"0.1.8","platforms":{"windows-x86_64":{"url":"https://x/y","signature":"s"}}})",
       "This release does not include an update for your platform yet."},
      {"plain http download",
       R"({"version":"0.1.8","platforms":{"linux-x86_64":{"url":"http://x/y","signature":"s"}}})",
       "Invalid update manifest"},
      {"no signature", R"({"version":"0.1.8","platforms":{"linux-x86_64":{"url":"https://x/y"}}})",
       "Invalid update manifest"},
      {"not JSON", "<html>", "Invalid update manifest"},
      {"no version", R"({"platforms":{}})", "Invalid update manifest"},
      {"not a version", R"({"version":"latest","platforms":{}})", "Invalid update manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<std::optional<UpdateOffer>> read = read_update_manifest(c.json, "0.1.7");
    if (c.error) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, c.error);
      // A failed result holds no value, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read.value().has_value(), c.offer);
    // Just one row makes an offer, and these constants are its values; another offering row would
    // need its own.
    if (c.offer) {
      EXPECT_EQ(read.value()->version, "0.1.8");
      EXPECT_EQ(read.value()->notes, "Fixes");
      EXPECT_EQ(read.value()->pub_date, "2026-12-01T00:00:00Z");
      EXPECT_EQ(read.value()->url, "https://updates.example/velmora-0.1.8");
      EXPECT_EQ(read.value()->signature, "c2ln");
    }
  }
}

}  // namespace
}  // namespace velmora::shell
