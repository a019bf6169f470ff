#include "http/http_types.h"

#include "common/text.h"

namespace velmora::http {
bool header_name_equals(std::string_view a, std::string_view b) {
  return ascii_iequals(a, b);
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  // Most names differ in length: compared first, they skip the letter-by-letter
  // call (the gateway looks a request's few headers up a dozen times).
  for (const Header& h : headers) {
    if (h.name.size() == name.size() && header_name_equals(h.name, name)) return &h.value;
  }
  return nullptr;
}

}  // namespace velmora::http
