/*
 * Resolves fixture paths against the folder named by VELMORA_FIXTURES, or one compiled in, and
 * reads files from it. Problems are recorded as non-fatal test failures, so the caller still gets
 * a path or an empty string and runs on.
 */
#include "support/fixture_files_support.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <gtest/gtest.h>

namespace velmora::test_support {

namespace fs = std::filesystem;

namespace {

const char* fixtures_variable() {
  const char* root = std::getenv("VELMORA_FIXTURES");
  // An empty value counts as unset; otherwise paths would become relative to the working
  // directory.
  return root != nullptr && *root != '\0' ? root : nullptr;
}

void fail(std::string_view relative, const fs::path& path, const std::string& why) {
  const char* root = fixtures_variable();
  ADD_FAILURE() << "Fixture " << relative << " cannot be read: " << path.string() << ": " << why << " ("
                << (root != nullptr ? "VELMORA_FIXTURES=" + std::string(root)
                                    : std::string("VELMORA_FIXTURES is not set; ctest sets it"))
                << ")";
}

}  // namespace

fs::path fixtures_dir() {
  if (const char* root = fixtures_variable()) return root;
  return VELMORA_SOURCE_FIXTURES;
}

fs::path fixture_path(std::string_view relative) {
  fs::path path = fixtures_dir() / relative;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // exists() leaves ec clear when nothing is there, so the not-found code supplies the message;
    // another error is reported as it is.
    fail(relative, path, (ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)).message());
  }
  return path;
}

std::string read_fixture(std::string_view relative) {
  const fs::path path = fixtures_dir() / relative;
  std::error_code ec;
  // On Linux a folder can be opened for reading and fails only at the read, so it is turned away
  // first.
  if (fs::is_directory(path, ec)) {
    fail(relative, path, "a folder, not a file");
    return {};
  }
  // Cleared so a value left by an earlier call is not reported as the reason.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno;
    fail(relative, path,
         error != 0 ? std::error_code(error, std::generic_category()).message() : "it cannot be opened");
    return {};
  }
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) {
    fail(relative, path, "reading it failed");
    return {};
  }
  return bytes;
}

}  // namespace velmora::test_support
