/*
 * Screens a header value byte by byte before handing it out as text; one bad byte, such as 0x7F or
 * 0xE9, makes the whole header count as missing.
 */
#include "proxy/request_headers.h"

namespace velmora::proxy {

bool is_readable_header_value(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

std::optional<std::string_view> readable_header(const http::Headers& headers, std::string_view name) {
  const std::string* value = http::find_header(headers, name);
  if (value == nullptr || !is_readable_header_value(*value)) return std::nullopt;
  return std::string_view(*value);
}

}  // namespace velmora::proxy
