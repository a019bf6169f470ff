#pragma once
// Helpers for tests of the TOML editor and the writers that use it.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agents/formats/toml_edit.h"
#include "agents/formats/toml_value.h"
#include "support/agents_support.h"

namespace velmora::agents::test_support {

// tests/fixtures/agents/<relative>; fails the test when it cannot be read.
inline std::string read_fixture(const std::string& relative) {
  return velmora::test_support::agent_fixture(relative);
}

// The one place where `after` differs from `before`: at `pos`, `removed` of the
// old text was replaced by `inserted`.
struct Splice {
  std::size_t pos = 0;
  std::string removed;
  std::string inserted;
};

inline Splice splice_between(const std::string& before, const std::string& after) {
  std::size_t p = 0;
  while (p < before.size() && p < after.size() && before[p] == after[p]) ++p;
  std::size_t s = 0;
  while (s < before.size() - p && s < after.size() - p &&
         before[before.size() - 1 - s] == after[after.size() - 1 - s]) {
    ++s;
  }
  return {p, before.substr(p, before.size() - p - s), after.substr(p, after.size() - p - s)};
}

inline TomlDocument parse_or_fail(const std::string& text) {
  auto doc = TomlDocument::parse(text);
  EXPECT_TRUE(doc.ok()) << doc.error().full_message();
  if (!doc.ok()) return std::move(TomlDocument::parse("").value());
  return std::move(doc).value();
}

// The values of a TOML text, as the format readers see them.
inline nlohmann::json toml_json(const std::string& text) {
  auto value = parse_toml_document(text);
  EXPECT_TRUE(value.ok()) << value.error().full_message();
  return value.ok() ? std::move(value).value() : nlohmann::json();
}

}  // namespace velmora::agents::test_support
