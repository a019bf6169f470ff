#pragma once
// Internal to the HTTP client: the queue of a transfer's received body chunks.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace velmora::http::detail {

// Body chunks in arrival order. Allocates nothing until the first chunk (a
// deque takes two blocks when it is made), and keeps its capacity between
// bursts; taken entries are dropped once they are half of it.
class ChunkQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  void push(std::string chunk) { items_.push_back(std::move(chunk)); }
  // requires: !empty()
  std::string pop() {
    std::string out = std::move(items_[head_++]);
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return out;
  }

 private:
  std::vector<std::string> items_;
  std::size_t head_ = 0;  // the first entry not taken yet
};

}  // namespace velmora::http::detail
