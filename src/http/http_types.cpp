#include "http/http_types.h"

#include "common/text.h"

namespace velmora::http {
bool header_name_equals(std::string_view a, std::string_view b) {
  return ascii_iequals(a, b);
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (header_name_equals(h.name, name)) return &h.value;
  }
  return nullptr;
}

}  // namespace velmora::http
