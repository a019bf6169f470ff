#include "http/request_check.h"

#include "common/text.h"

namespace velmora::http {
namespace {

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_http_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

bool is_clean_header_value(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string_view http_scheme_of(std::string_view url) {
  if (ascii_istarts_with(url, "https://")) return "https";
  if (ascii_istarts_with(url, "http://")) return "http";
  return {};
}

Status check_request(const Request& request) {
  if (!is_http_token(request.method)) {
    return make_error("Invalid HTTP method", ErrorKind::invalid_argument);
  }
  if (http_scheme_of(request.url).empty()) {
    return make_error("URL must use http or https", ErrorKind::invalid_argument);
  }
  for (unsigned char c : request.url) {
    if (c <= 0x20 || c == 0x7F) {
      return make_error("URL contains spaces or control characters", ErrorKind::invalid_argument);
    }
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
