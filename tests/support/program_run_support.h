#pragma once
// For tests that start a real program: the environment it gets, with a HOME of
// the test's own, and reading its output pipe until a text arrived.

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test_support {

// This process's environment without HOME and the variables named in
// `dropped` (e.g. "DISPLAY"), then HOME=`home`.
std::vector<std::string> environment_with_home(const std::filesystem::path& home,
                                               std::initializer_list<std::string_view> dropped = {});

// Reads `fd` into `seen` until `seen` holds `text`; false when the pipe closed
// or `limit` passed first. What was read stays in `seen` either way.
bool read_until(int fd, std::string& seen, std::string_view text, std::chrono::milliseconds limit);

}  // namespace velmora::test_support
