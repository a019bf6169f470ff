#pragma once
// A JSON text kept in blocks whose concatenation is the text: a large answer
// (the request log of months) is written once, without one huge buffer that
// would be copied as it grows, and sent from the blocks as they are.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell {

class JsonText {
 public:
  static constexpr std::size_t kBlockBytes = 1 << 20;

  JsonText() = default;
  explicit JsonText(std::string text) { blocks_.push_back(std::move(text)); }

  void append(std::string_view text) {
    if (blocks_.empty() || blocks_.back().size() + text.size() > kBlockBytes) {
      blocks_.emplace_back();
      blocks_.back().reserve(std::max(kBlockBytes, text.size()));
    }
    blocks_.back().append(text);
  }

  const std::vector<std::string>& blocks() const { return blocks_; }
  std::vector<std::string> take_blocks() && { return std::move(blocks_); }
  std::string joined() const {
    std::string out;
    for (const std::string& b : blocks_) out += b;
    return out;
  }

 private:
  std::vector<std::string> blocks_;
};

}  // namespace velmora::shell
