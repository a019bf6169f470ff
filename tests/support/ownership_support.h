#pragma once
// Shared by the ownership and connector tests: the gateway port, a catalogue,
// and file helpers beside those of agents/agents_test_support.h.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/records/agent_records.h"
#include "support/agents_support.h"

namespace velmora::test_support {

inline constexpr std::uint16_t kTestPort = 9527;

// A model, a route whose name is blank, another model.
inline const std::vector<config::Entry>& test_catalog() {
  static const std::vector<config::Entry> entries = {
      {"model/a", "openrouter/openai/gpt-5", "GPT-5"},
      {"fast", "velmora/fast", "  "},
      {"model/b", "ollama/qwen3", "Qwen"},
  };
  return entries;
}

// Whether anything (a dangling link included) is at `path`.
inline bool present(const std::filesystem::path& path) {
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

// The bytes of `path`, or nothing when there is no file.
inline std::optional<std::string> contents(const std::filesystem::path& path) {
  return present(path) ? std::optional<std::string>(read_bytes(path)) : std::nullopt;
}

// The files of tests/fixtures/agents/`dir`, sorted.
inline std::vector<std::filesystem::path> fixture_files(const std::string& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(fixture_path("agents/" + dir))) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace velmora::test_support
