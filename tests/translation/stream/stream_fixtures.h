#pragma once
// Reads recorded upstream streams from the repository's fixture folder, found
// through VELMORA_FIXTURES (set by ctest).

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace velmora::translation::test_support {

// `relative` is below tests/fixtures/upstream, e.g. "messages/stream-tool-use.sse".
inline std::string read_upstream_fixture(const std::string& relative) {
  const char* root = std::getenv("VELMORA_FIXTURES");
  if (root == nullptr) throw std::runtime_error("VELMORA_FIXTURES is not set");
  const std::string path = std::string(root) + "/upstream/" + relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open fixture " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace velmora::translation::test_support
