#pragma once
// Helpers shared by the protocol tests.

#include <string>

#include <nlohmann/json.hpp>

#include "translation/response/reply_record.h"

namespace velmora::translation::test_support {

// Parses tests/fixtures/<relative>; fails the test and returns null when the
// file cannot be read or is not JSON.
nlohmann::json load_fixture(const std::string& relative);

// A fixed stamp so that rendered replies can be compared as text.
inline ReplyStamp fixed_stamp() {
  return ReplyStamp{"resp_0123456789abcdef0123456789abcdef", 1700000000};
}

// JSON text from a literal, for compact golden comparisons.
inline nlohmann::json j(const char* text) {
  return nlohmann::json::parse(text);
}

}  // namespace velmora::translation::test_support
