#include "common/uuid.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velmora {
namespace {

TEST(Uuid, VersionFourLowerCaseHyphenated) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Each thread draws from its own block of randomness: no two threads, and no
// two blocks of one thread, may hand out the same id.
TEST(Uuid, DistinctAcrossThreadsAndBlocks) {
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < 500; ++i) mine.push_back(new_uuid_v4());
      std::lock_guard lock(mu);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 2000u);
}

// A forked child must not repeat the ids its parent draws next (temporary file
// names are made from them).
TEST(Uuid, ForkedChildDrawsOtherIds) {
  (void)new_uuid_v4();  // the parent's block is now partly used
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const std::string id = new_uuid_v4();
    const bool written = ::write(pipe_fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string from_child(36, '\0');
  const ssize_t got = ::read(pipe_fds[0], from_child.data(), from_child.size());
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, 36);
  EXPECT_TRUE(is_uuid_v4(from_child)) << from_child;
  EXPECT_NE(from_child, new_uuid_v4());
}

TEST(Uuid, Recogniser) {
  struct Case {
    const char* label;
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"valid", "3f2b8c1e-9d4a-4e7b-8f01-2a3b4c5d6e7f", true},
      {"upper case", "3F2B8C1E-9D4A-4E7B-8F01-2A3B4C5D6E7F", false},
      {"version 1", "3f2b8c1e-9d4a-1e7b-8f01-2a3b4c5d6e7f", false},
      {"bad variant", "3f2b8c1e-9d4a-4e7b-cf01-2a3b4c5d6e7f", false},
      {"hyphen moved", "3f2b8c1e9-d4a-4e7b-8f01-2a3b4c5d6e7f", false},
      {"short", "3f2b8c1e-9d4a-4e7b-8f01-2a3b4c5d6e7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid_v4(c.text), c.ok) << c.label;
}

}  // namespace
}  // namespace velmora
