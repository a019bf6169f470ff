#pragma once
// Helpers shared by the record tests.

#include <string>
#include <string_view>

#include "common/json/record.h"

namespace velmora::config::test_support {

// The reader's message for `text`, or "ok" when it reads.
template <class T>
std::string text_error(std::string_view text) {
  auto r = json::parse_text<T>(text);
  return r.ok() ? "ok" : r.error().message;
}

// The reader's message for a parsed value (command-argument path), or "ok".
template <class T>
std::string value_error(std::string_view text) {
  auto r = json::from_value<T>(nlohmann::json::parse(text));
  return r.ok() ? "ok" : r.error().message;
}

// Reads `text` and writes it again; "error: <message>" when it does not read.
template <class T>
std::string rewritten(std::string_view text) {
  auto r = json::parse_text<T>(text);
  return r.ok() ? json::to_text(*r) : "error: " + r.error().message;
}

struct ErrorCase {
  const char* label;
  const char* text;
  const char* error;  // "ok" when the text reads
};

}  // namespace velmora::config::test_support
