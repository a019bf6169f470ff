/*
 * Exercises the restart steps against the real file system and descriptor table: finding the
 * started executable from argv[0], marking descriptors close-on-exec, and reporting an exec that
 * fails. The fixture builds a temporary tree for the lookup cases and removes it after the test.
 * The other two tests act on the test process itself and need no fixture.
 */
#include "platform/restart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

class RestartPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/velmora-restart-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "other");
    fs::create_directories(root_ / "work");
    make(root_ / "bin" / "velmora", 0755);
    make(root_ / "other" / "velmora", 0644);  // not executable
    make(root_ / "work" / "velmora", 0755);
    fs::create_directories(root_ / "dir" / "velmora");  // a folder of that name
  }
  void TearDown() override { fs::remove_all(root_); }
  static void make(const fs::path& p, mode_t mode) {
    // The temporary stream closes the file at the end of this statement, before chmod, which then
    // sets the exact mode whatever the umask is.
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  }
  fs::path root_;
};

TEST_F(RestartPath, ArgvZeroWithASlashOrLookedUpOnThePath) {
  const fs::path work = root_ / "work";
  const std::string bin = (root_ / "bin").string(), other = (root_ / "other").string(), dir = (root_ / "dir").string();
  struct Case {
    std::string argv0, path;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {(root_ / "bin" / "velmora").string(), "", root_ / "bin" / "velmora"},
      {"./velmora", "", work / "velmora"},
      {"../bin/./velmora", "", root_ / "bin" / "velmora"},
      {"velmora", other + ":" + dir + ":" + bin, root_ / "bin" / "velmora"},  // skips a plain file and a folder
      {"velmora", bin + ":" + other, root_ / "bin" / "velmora"},
      {"velmora", "::" + other, work / "velmora"},  // an empty entry is the cwd
      {"velmora", other, std::nullopt},
      {"missing", bin, std::nullopt},
      {"", bin, std::nullopt},
      {"./missing", bin, std::nullopt},
  };
  // Paths compare element by element, so the result must be normalized: "../bin/./velmora" from
  // work has to come back as root_/bin/velmora.
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_started_executable(c.argv0, c.path, work), c.expected) << c.argv0 << " on " << c.path;
  }
}

TEST(RestartDescriptors, EveryDescriptorIsMarkedCloseOnExec) {
  const int plain = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC
  // open returns the lowest free number, so 3 or more proves that descriptors 0 to 2 are in use.
  ASSERT_GE(plain, 3);
  // The close-on-exec flag belongs to each descriptor, not to the open file, so the copy needs its
  // own check.
  const int dup = ::dup(plain);
  ASSERT_EQ(::fcntl(plain, F_GETFD) & FD_CLOEXEC, 0);
  mark_descriptors_cloexec();
  EXPECT_NE(::fcntl(plain, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(dup, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(0, F_GETFD) & FD_CLOEXEC, 0) << "standard streams stay open across the exec";
  ::close(plain);
  ::close(dup);
}

TEST(RestartExec, AFailedExecReportsThePath) {
  // A successful exec would replace the test process, hence a path that does not exist.
  Status failed = exec_restart("/nonexistent/velmora", {"velmora"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message.rfind("Could not restart /nonexistent/velmora: ", 0), 0u) << failed.error().message;
}

}  // namespace
}  // namespace velmora::platform
