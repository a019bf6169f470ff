/*
 * Writes an HTTP reply head as text into a caller's buffer when its fields need no special
 * handling. Version, status and headers are first checked as a whole; only a head that passes is
 * appended, as status line, reply fields, ending fields and blank line. After a false return the
 * caller can still have the head written another way into the same buffer.
 */
#include "gateway/server/reply_head_text.h"

#include <string_view>

#include <boost/beast/http/status.hpp>

namespace velmora::gateway {
namespace {

// Beast keeps a field's name and value lengths (each plus two) in 16 bits.
constexpr std::size_t kLongestField = 65535 - 2;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_plain_field(const http::Header& h) {
  if (h.name.size() > kLongestField || h.value.size() > kLongestField) return false;
  if (!h.value.empty() && (is_blank(h.value.front()) || is_blank(h.value.back()))) return false;
  // HeadEnding decides these fields, so a copy from the reply could contradict or double them.
  for (std::string_view framing : {"connection", "content-length", "transfer-encoding"}) {
    if (http::header_name_equals(h.name, framing)) return false;
  }
  return true;
}

bool is_plain_head(std::uint16_t status, const http::Headers& headers, unsigned version) {
  if ((version != 10 && version != 11) || status < 100 || status > 999) return false;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (!is_plain_field(headers[i])) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (http::header_name_equals(headers[j].name, headers[i].name)) return false;
    }
  }
  return true;
}

}  // namespace

bool append_plain_head(std::string& out, std::uint16_t status, const http::Headers& headers, HeadEnding ending) {
  if (!is_plain_head(status, headers, ending.version)) return false;
  out.append(ending.version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  // The range check has made sure of three digits: 404 gives 404 / 100 = 4, 404 / 10 % 10 = 0 and
  // 404 % 10 = 4.
  const char code[] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                       static_cast<char>('0' + status % 10), ' '};
  out.append(code, sizeof code);
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const http::Header& h : headers) {
    out.append(h.name);
    out.append(": ");
    out.append(h.value);
    out.append("\r\n");
  }
  if (ending.empty_body) out.append("Content-Length: 0\r\n");
  if (ending.chunked) out.append("Transfer-Encoding: chunked\r\n");
  // A Connection field is written only against the version's default: HTTP/1.1 stays open and
  // HTTP/1.0 closes unless told otherwise.
  if (ending.version == 11 && !ending.keep_alive) out.append("Connection: close\r\n");
  if (ending.version == 10 && ending.keep_alive) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  return true;
}

}  // namespace velmora::gateway
