/*
 * Checks the data directory and private file helpers against a real file system, each test in its
 * own TempHome. Modes are compared exactly, so the creating calls whose modes are checked run
 * under umask 0, where the umask cannot hide a mode that is too wide. The tests also cover entries
 * that already exist, are missing or are of the wrong kind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstring>
#include <fstream>

#include "platform/data_dir.h"
#include "platform/file_util.h"
#include "support/temp_home_support.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using velmora::test_support::mode_of;
using velmora::test_support::TempHome;

// Runs `body` with umask 0, so that modes asked for are visible as given.
template <class F>
void with_open_umask(F body) {
  // The umask belongs to the whole process, so it is put back afterwards. A failed ASSERT in the
  // body returns only from the lambda, so the restore still runs.
  mode_t old = ::umask(0);
  body();
  ::umask(old);
}

TEST(DataDirectory, FollowsHome) {
  TempHome home;
  EXPECT_EQ(home_directory().value(), home.path());
  EXPECT_EQ(data_directory().value(), home.path() / ".velmora");
  EXPECT_FALSE(fs::exists(home.data_dir())) << "data_directory does not create";
  with_open_umask([&] { ASSERT_TRUE(ensure_data_directory().ok()); });
  EXPECT_TRUE(fs::is_directory(home.data_dir()));
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  EXPECT_TRUE(ensure_data_directory().ok()) << "existing directory is fine";
}

TEST(DataDirectory, CreatesEveryMissingLevelPrivately) {
  TempHome home;
  const fs::path deep = home.path() / "a" / "b" / "c";
  with_open_umask([&] { ASSERT_TRUE(create_private_directories(deep).ok()); });
  EXPECT_EQ(mode_of(home.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
}

TEST(DataDirectory, AFileInTheWayIsAnError) {
  TempHome home;
  std::ofstream(home.path() / "blocker") << "x";
  EXPECT_FALSE(create_private_directories(home.path() / "blocker").ok());
  EXPECT_FALSE(create_private_directories(home.path() / "blocker" / "sub").ok());
}

TEST(PrivateFile, CreatedWith0600AndExistingLeftAlone) {
  TempHome home;
  const fs::path file = home.path() / "db";
  with_open_umask([&] { EXPECT_TRUE(ensure_private_file(file).value()); });
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(fs::file_size(file), 0u);
  // The temporary stream is closed at the end of the statement, so the seven bytes are in the file
  // before they are measured.
  std::ofstream(file) << "content";
  // False is a success that created nothing; the content has to survive it.
  EXPECT_FALSE(ensure_private_file(file).value());
  EXPECT_EQ(fs::file_size(file), 7u);
  EXPECT_FALSE(ensure_private_file(home.path()).ok()) << "a directory is not a file";
  EXPECT_FALSE(ensure_private_file(home.path() / "missing" / "db").ok());
}

TEST(PrivateFile, ExclusiveCreateNeverOverwrites) {
  TempHome home;
  const fs::path file = home.path() / "key";
  with_open_umask([&] { EXPECT_TRUE(create_private_file_exclusive(file, "first").value()); });
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(create_private_file_exclusive(file, "second").value());
  EXPECT_EQ(read_private_file(file, 100).value(), "first");
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator{}), 1)
      << "no temporary file is left";
}

TEST(PrivateFile, ReadNarrowsLooseModeAndBoundsSize) {
  TempHome home;
  const fs::path file = home.path() / "f";
  std::ofstream(file) << "0123456789";
  fs::permissions(file, fs::perms(0664));
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9.
  EXPECT_EQ(read_private_file(file, 10).value(), "0123456789");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(read_private_file(file, 9).ok());
  Result<std::string> missing = read_private_file(home.path() / "nope", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

TEST(WholeFile, MissingIsNothingAndModeIsLeftAlone) {
  TempHome home;
  const fs::path file = home.path() / "f";
  // The explicit length keeps the NUL and the b after it; without it the string would end at three
  // bytes.
  std::ofstream(file, std::ios::binary) << std::string("a\r\n\0b", 5);
  fs::permissions(file, fs::perms(0664));
  EXPECT_EQ(read_file_if_exists(file).value(), std::optional<std::string>(std::string("a\r\n\0b", 5)));
  EXPECT_EQ(mode_of(file), 0664u);
  Result<std::optional<std::string>> missing = read_file_if_exists(home.path() / "nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // A directory is an error and not an empty result, so it is not mistaken for a missing file.
  Result<std::optional<std::string>> dir = read_file_if_exists(home.path());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().kind, ErrorKind::io);
  EXPECT_EQ(dir.error().message, std::strerror(EISDIR));
}

}  // namespace
}  // namespace velmora::platform
