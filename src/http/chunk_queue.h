#pragma once
// Internal to the HTTP client: the queue of a transfer's received body chunks.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace velmora::http::detail {

// Body chunks in arrival order. A chunk that finds the queue empty waits in a
// slot of its own, so a body that comes in one chunk (most JSON replies)
// allocates no list; the list (a deque takes two blocks when it is made) keeps
// its capacity between bursts, and taken entries are dropped once they are
// half of it.
class ChunkQueue {
 public:
  bool empty() const { return !has_first_ && head_ == items_.size(); }
  void push(std::string chunk) {
    if (empty()) {
      first_ = std::move(chunk);
      has_first_ = true;
    } else {
      items_.push_back(std::move(chunk));
    }
  }
  // requires: !empty()
  std::string pop() {
    if (has_first_) {
      has_first_ = false;
      return std::move(first_);
    }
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
  // The oldest chunk when it came to an empty queue: it goes out before `items_`.
  std::string first_;
  bool has_first_ = false;
  std::vector<std::string> items_;
  std::size_t head_ = 0;  // the first entry of `items_` not taken yet
};

}  // namespace velmora::http::detail
