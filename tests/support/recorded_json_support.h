#pragma once
// The recorded JSON documents under tests/fixtures/<folder>: each .json file
// whole and the data of every event of each .sse file ("[DONE]" left out), for
// the tests that hold a fast reader or writer against the library it stands in
// for.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/fixture_files_support.h"

namespace velmora::test_support {

inline std::vector<std::string> recorded_json_documents(std::string_view folder = "upstream") {
  std::vector<std::string> texts;
  const std::filesystem::path dir = fixture_path(folder);
  std::error_code missing;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, missing)) {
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
