#pragma once
// Names of parameterised tests, kept apart from the body helpers so that a
// synchronous test naming its rows compiles no coroutine and no Asio.

#include <cctype>
#include <string>

namespace velmora::gateway::test_support {

// Parameterised test names from the rows' `label`s.
inline auto label_name = [](const auto& info) {
  std::string name = info.param.label;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
};

}  // namespace velmora::gateway::test_support
