#pragma once
// Helpers for the agent-integration tests: environment variables set for one
// scope, whole-file writes, the fixture folder, directory listings (reads:
// read_bytes of platform/temp_home.h).

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/fixture_files_support.h"
#include "support/temp_home_support.h"

namespace velmora::test_support {

// Sets (or with nullopt unsets) a variable; the previous state comes back at
// the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The names in `dir`, sorted.
inline std::vector<std::string> list_dir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// tests/fixtures/agents; a test fails when it is not there.
inline std::filesystem::path agent_fixtures() {
  return fixture_path("agents");
}

// The bytes of tests/fixtures/agents/`relative`; one that cannot be read fails
// the test, saying which and why.
inline std::string agent_fixture(const std::filesystem::path& relative) {
  return read_fixture((std::filesystem::path("agents") / relative).string());
}

}  // namespace velmora::test_support
