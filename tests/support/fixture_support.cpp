#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/protocol_support.h"

namespace velmora::translation::test_support {

nlohmann::json load_fixture(const std::string& relative) {
  const char* root = std::getenv("VELMORA_FIXTURES");
  if (root == nullptr) {
    ADD_FAILURE() << "VELMORA_FIXTURES is not set";
    return nullptr;
  }
  std::ifstream in(std::string(root) + "/" + relative, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "missing fixture " << relative;
    return nullptr;
  }
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json value = nlohmann::json::parse(text.str(), nullptr, false);
  if (value.is_discarded()) {
    ADD_FAILURE() << "fixture is not JSON: " << relative;
    return nullptr;
  }
  return value;
}

}  // namespace velmora::translation::test_support
