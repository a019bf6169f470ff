/*
 * Exercises replace_file_via_temp in a fresh temporary home for each scenario. The fault callback
 * in ReplaceOptions is called with the step concerned, so the tests use it both to make a chosen
 * step fail and to look at the two files in the middle of a replacement. The remaining tests cover
 * file modes and a temporary name that is already taken.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>
#include <iterator>

#include "platform/atomic_replace.h"
#include "support/temp_home_support.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using velmora::test_support::mode_of;
using velmora::test_support::read_bytes;
using velmora::test_support::TempHome;

// Counts direct children only; directory_iterator leaves out "." and "..".
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicReplace, EveryFailingStepLeavesTheTargetAndNoTemporaryFile) {
  const ReplaceStep steps[] = {ReplaceStep::create, ReplaceStep::write, ReplaceStep::sync, ReplaceStep::rename};
  for (ReplaceStep failing : steps) {
    TempHome home;
    const fs::path target = home.path() / "settings.json";
    std::ofstream(target) << "old contents";
    ReplaceOptions options;
    // A non-zero return is taken as the errno of that step, and 0 lets the step go ahead.
    options.fault = [&](ReplaceStep step) { return step == failing ? ENOSPC : 0; };
    Status done = replace_file_via_temp(target, home.path() / "settings.json.tmp", "new contents", options);
    ASSERT_FALSE(done.ok()) << static_cast<int>(failing);
    EXPECT_EQ(done.error().message, std::strerror(ENOSPC));
    EXPECT_EQ(read_bytes(target), "old contents") << static_cast<int>(failing);
    // The single entry left is the target itself.
    EXPECT_EQ(entries(home.path()), 1u) << "the temporary file is gone";
  }
}

TEST(AtomicReplace, SeenByAReaderAsOldOrNewOnly) {
  TempHome home;
  const fs::path target = home.path() / "c.toml";
  std::ofstream(target) << "old";
  ReplaceOptions options;
  // The checks in the callback would pass unnoticed if it never ran, so this flag proves that the
  // rename step was reached.
  bool checked = false;
  options.fault = [&](ReplaceStep step) {
    if (step == ReplaceStep::write) {
      // The mask 077 picks out the group and other permission bits.
      EXPECT_EQ(mode_of(home.path() / "c.toml.tmp") & 077, 0u) << "private while it is being filled";
    }
    if (step == ReplaceStep::rename) {
      // Everything is written and synced, yet the target still holds the old bytes.
      EXPECT_EQ(read_bytes(target), "old");
      EXPECT_EQ(read_bytes(home.path() / "c.toml.tmp"), std::string(100000, 'n'));
      checked = true;
    }
    return 0;
  };
  ASSERT_TRUE(replace_file_via_temp(target, home.path() / "c.toml.tmp", std::string(100000, 'n'), options).ok());
  EXPECT_TRUE(checked);
  EXPECT_EQ(read_bytes(target), std::string(100000, 'n'));
  EXPECT_EQ(entries(home.path()), 1u);
}

TEST(AtomicReplace, ModesKeptOrFixed) {
  TempHome home;
  // The umask belongs to the whole process, so it is set to a known value here and put back at the
  // end.
  const mode_t old_umask = ::umask(027);
  const fs::path target = home.path() / "f";
  EXPECT_TRUE(replace_file_via_temp(target, home.path() / "t1", "a").ok());
  // 0666 with the bits of 027 cleared gives 0640.
  EXPECT_EQ(mode_of(target), 0640u) << "new file: 0666 less the umask";
  ::chmod(target.c_str(), 0755);
  EXPECT_TRUE(replace_file_via_temp(target, home.path() / "t2", "b").ok());
  EXPECT_EQ(mode_of(target), 0755u) << "replaced file keeps its mode";
  ReplaceOptions fixed;
  fixed.mode = 0600;
  // An explicit mode wins over the 0755 that the target has at this point.
  EXPECT_TRUE(replace_file_via_temp(target, home.path() / "t3", "c", fixed).ok());
  EXPECT_EQ(mode_of(target), 0600u);
  ::umask(old_umask);
}

TEST(AtomicReplace, ExistingTemporaryNameIsNeverReused) {
  TempHome home;
  const fs::path target = home.path() / "f";
  const fs::path temp = home.path() / "f.tmp";
  std::ofstream(temp) << "someone else's";
  // The temporary file must be created exclusively: a name already present gives EEXIST, and
  // neither path is touched.
  Status done = replace_file_via_temp(target, temp, "x");
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message, std::strerror(EEXIST));
  EXPECT_EQ(read_bytes(temp), "someone else's");
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace velmora::platform
