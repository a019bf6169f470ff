/*
 * Two levels of strictness for header values: the readable test also turns down bytes from 0x80
 * up, so UTF-8 text fails it, while the safety test leaves each value to is_clean_header_value.
 */
#include "http/header_text.h"

#include "http/request_check.h"

namespace velmora::http {

bool is_readable_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

const std::string* readable_header(const http::Headers& headers, std::string_view name) {
  const std::string* value = http::find_header(headers, name);
  if (value == nullptr || !is_readable_header_text(*value)) return nullptr;
  return value;
}

bool header_values_are_safe(const http::Headers& headers) {
  for (const http::Header& h : headers) {
    if (!is_clean_header_value(h.value)) return false;
  }
  return true;
}

}  // namespace velmora::http
