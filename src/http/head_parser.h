#pragma once
// Assembles the response head from the header lines curl reports one by one.
// Interim 1xx heads are dropped; the head is complete at the blank line that ends
// a final (>= 200) head. Lines after that (chunked trailers) are ignored.

#include <string_view>

#include "http/http_types.h"

namespace velmora::http {

class HeadParser {
 public:
  // One line as curl hands it, with or without its CRLF. Returns true exactly once:
  // on the line that completes the final head.
  bool feed(std::string_view line);

  bool complete() const { return complete_; }
  // requires: complete(); leaves the parser holding an empty head.
  ResponseHead take() { return std::move(head_); }

 private:
  ResponseHead head_;
  bool seen_status_ = false;
  bool complete_ = false;
};

}  // namespace velmora::http
