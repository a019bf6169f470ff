#pragma once
// The recorded fixtures under tests/fixtures, for every test folder. ctest
// sets VELMORA_FIXTURES to that folder; a test run by hand without it reads the
// source tree's. A fixture that is not there fails the test where it is read,
// naming the file and why, not later as a puzzling empty input.

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::test_support {

// The fixture folder.
std::filesystem::path fixtures_dir();

// tests/fixtures/`relative`, a file or a folder; fails the test when nothing is there.
std::filesystem::path fixture_path(std::string_view relative);

// The bytes of the file tests/fixtures/`relative`; when it cannot be read the
// test fails and the bytes are "".
std::string read_fixture(std::string_view relative);

}  // namespace velmora::test_support
