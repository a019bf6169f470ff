#pragma once
// The recorded JSON documents under tests/fixtures/<folder> (located through
// VELMORA_FIXTURES, which ctest sets): each .json file whole and the data of
// every event of each .sse file ("[DONE]" left out), for the tests that hold a
// fast reader or writer against the library it stands in for.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::test_support {

inline std::vector<std::string> recorded_json_documents(std::string_view folder = "upstream") {
  const char* root = std::getenv("VELMORA_FIXTURES");
  EXPECT_NE(root, nullptr) << "VELMORA_FIXTURES is not set";
  std::vector<std::string> texts;
  if (root == nullptr) return texts;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(root) / folder)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".sse" && ext != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    if (ext == ".json") {
      texts.push_back(body.str());
      continue;
    }
    std::string line;
    while (std::getline(body, line)) {
      if (line.rfind("data: ", 0) == 0 && line != "data: [DONE]") texts.push_back(line.substr(6));
    }
  }
  return texts;
}

}  // namespace velmora::test_support
