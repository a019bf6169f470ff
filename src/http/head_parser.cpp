#include "http/head_parser.h"

#include <charconv>

namespace velmora::http {
namespace {

// A reply's header lines, most replies' all, before the list grows.
constexpr std::size_t kUsualHeaderCount = 16;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view strip_eol(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool HeadParser::feed(std::string_view raw) {
  if (complete_) return false;
  std::string_view line = strip_eol(raw);

  if (line.substr(0, 5) == "HTTP/") {
    // A status line starts a new head (after a 1xx or a proxy's CONNECT reply).
    head_ = ResponseHead{};
    head_.headers.reserve(kUsualHeaderCount);
    seen_status_ = true;
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    int status = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
    head_.status = ec == std::errc() ? status : 0;
    std::string_view reason(ptr, static_cast<std::size_t>(rest.data() + rest.size() - ptr));
    head_.reason = std::string(trim_ows(reason));
    return false;
  }
  if (!seen_status_) return false;

  if (line.empty()) {
    if (head_.status >= 200) {
      complete_ = true;
      return true;
    }
    seen_status_ = false;  // end of an interim head: wait for the next status line
    head_ = ResponseHead{};
    return false;
  }

  if ((line.front() == ' ' || line.front() == '\t') && !head_.headers.empty()) {
    // Obsolete line folding: the line continues the previous value.
    std::string& value = head_.headers.back().value;
    std::string_view more = trim_ows(line);
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value += more;
    }
    return false;
  }

  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;  // not a header line
  head_.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return false;
}

}  // namespace velmora::http
