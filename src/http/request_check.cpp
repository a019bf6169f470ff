#include "http/request_check.h"

#include <string_view>

#include "common/text.h"

namespace velmora::http {
namespace {

// What each byte may be in a request, looked up once per byte: every request's
// method, URL and header lines pass through these checks.
enum ByteClass : unsigned char {
  kToken = 1,  // an RFC 9110 tchar
  kValue = 2,  // allowed in a header value
  kUrl = 4,    // allowed in a URL (no space, no control byte)
};

constexpr bool tchar(unsigned c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (char t : std::string_view("!#$%&'*+-.^_`|~")) {
    if (c == static_cast<unsigned char>(t)) return true;
  }
  return false;
}

struct ByteClasses {
  unsigned char of[256] = {};
  constexpr ByteClasses() {
    for (unsigned c = 0; c < 256; ++c) {
      unsigned char k = 0;
      if (tchar(c)) k |= kToken;
      if (c == '\t' || (c >= 0x20 && c != 0x7F)) k |= kValue;
      if (c > 0x20 && c != 0x7F) k |= kUrl;
      of[c] = k;
    }
  }
};
constexpr ByteClasses kClasses;

bool all_of_class(std::string_view s, unsigned char k) {
  for (unsigned char c : s) {
    if ((kClasses.of[c] & k) == 0) return false;
  }
  return true;
}

}  // namespace

bool is_http_token(std::string_view s) {
  return !s.empty() && all_of_class(s, kToken);
}

bool is_clean_header_value(std::string_view s) {
  return all_of_class(s, kValue);
}

std::string_view http_scheme_of(std::string_view url) {
  // One pass over "http", an optional "s" and "://": a request's URL is read
  // here twice (its check and its proxy choice).
  if (!ascii_istarts_with(url, "http")) return {};
  url.remove_prefix(4);
  const bool secure = !url.empty() && ascii_lower(url.front()) == 's';
  if (secure) url.remove_prefix(1);
  if (!url.starts_with("://")) return {};
  return secure ? "https" : "http";
}

Status check_request(const Request& request) {
  if (!is_http_token(request.method)) {
    return make_error("Invalid HTTP method", ErrorKind::invalid_argument);
  }
  if (http_scheme_of(request.url).empty()) {
    return make_error("URL must use http or https", ErrorKind::invalid_argument);
  }
  if (!all_of_class(request.url, kUrl)) {
    return make_error("URL contains spaces or control characters", ErrorKind::invalid_argument);
  }
  for (const Header& h : request.headers) {
    if (!is_http_token(h.name)) {
      return make_error("Invalid header name", ErrorKind::invalid_argument);
    }
    if (!is_clean_header_value(h.value)) {
      return make_error("Header " + h.name + " has control characters in its value", ErrorKind::invalid_argument);
    }
  }
  return ok_status();
}

}  // namespace velmora::http
