#pragma once
// Heterogeneous lookup for maps keyed by std::string: `find(std::string_view)`
// without building a key string. Use as
//   std::unordered_map<std::string, V, TextHash, std::equal_to<>>.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace velmora
