/*
 * Turns a fixture's text into JSON without exceptions: text that does not parse, an unreadable
 * fixture's empty string included, fails the test and yields null.
 */
#include <gtest/gtest.h>

#include "support/fixture_files_support.h"
#include "support/protocol_support.h"

namespace velmora::translation::test_support {

nlohmann::json load_fixture(const std::string& relative) {
  nlohmann::json value = nlohmann::json::parse(velmora::test_support::read_fixture(relative), nullptr, false);
  if (value.is_discarded()) {
    ADD_FAILURE() << "fixture is not JSON: " << relative;
    return nullptr;
  }
  return value;
}

}  // namespace velmora::translation::test_support
