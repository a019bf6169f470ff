#include "common/json/access.h"

#include <algorithm>
#include <cstring>

#include "common/json/build.h"
#include "common/utf8.h"

namespace velmora::translation {
namespace {

// Checks nesting before the reader builds anything; strings are skipped so that
// brackets inside them do not count.
bool nesting_within_limit(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonNesting) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::string nesting_error_text() {
  return "JSON nesting is deeper than " + std::to_string(kMaxJsonNesting) + " levels";
}

// The library's reader takes a NUL byte for the end of its input, so it
// accepts a document followed by a NUL and anything at all. JSON has no NUL
// outside a string (inside one it must be escaped): the refusal is worded as
// the library words other bytes after the value, at the NUL's line and column.
std::string nul_after_value_error(std::string_view text, std::size_t nul) {
  const std::size_t line_start = nul == 0 ? 0 : text.rfind('\n', nul - 1) + 1;  // npos + 1 is 0
  const auto lines = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
  return "[json.exception.parse_error.101] parse error at line " + std::to_string(lines + 1) + ", column " +
         std::to_string(nul - line_start + 1) +
         ": syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input";
}

}  // namespace

namespace {

// A member name looked up in an object's map in the map's own order (bytes
// compared unsigned, then lengths), its first byte compared in line: a
// lookup's steps mostly differ there, where a call into memcmp would cost
// more than the comparison itself.
struct MemberName {
  std::string_view text;
};

int compare_names(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n > 0 && a[0] != b[0]) return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
  if (const int c = n > 1 ? std::memcmp(a.data() + 1, b.data() + 1, n - 1) : 0; c != 0) return c;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool operator<(const std::string& key, MemberName name) {
  return compare_names(key, name.text) < 0;
}
bool operator<(MemberName name, const std::string& key) {
  return compare_names(name.text, key) < 0;
}

}  // namespace

const Json* find_member(const Json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const Json::object_t& members = value->get_ref<const Json::object_t&>();
  const auto it = members.find(MemberName{key});
  return it == members.end() ? nullptr : &it->second;
}

const Json* find_non_null(const Json& value, std::string_view key) {
  const Json* member = find_member(&value, key);
  return member != nullptr && !member->is_null() ? member : nullptr;
}

const Json* find_element(const Json* value, std::size_t index) {
  if (value == nullptr || !value->is_array() || index >= value->size()) return nullptr;
  return &(*value)[index];
}

std::string_view text_or_empty(const Json* value) {
  if (value == nullptr || !value->is_string()) return {};
  return value->get_ref<const std::string&>();
}

std::optional<std::string_view> non_empty_text(const Json* value) {
  const std::string_view text = text_or_empty(value);
  if (text.empty()) return std::nullopt;
  return text;
}

bool is_text(const Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && text_or_empty(value) == expected;
}

std::optional<std::uint64_t> as_unsigned(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

const Json* as_array(const Json* value) {
  return value != nullptr && value->is_array() ? value : nullptr;
}

Result<Json> parse_json_document(std::string_view text) {
  // The fast reading builds the same value; the library parser is left to
  // word what is wrong with a text it refuses.
  if (std::optional<Json> built = detail::build_json_document(text)) return std::move(*built);
  return detail::parse_with_library(text);
}

Result<Json> detail::parse_with_library(std::string_view text) {
  // The library reads no further than the first NUL; past it nothing counts
  // but that it is there.
  const std::size_t nul = text.find('\0');
  if (!nesting_within_limit(text.substr(0, nul))) return make_error(nesting_error_text(), ErrorKind::invalid_argument);
  try {
    Json value = Json::parse(text.begin(), text.end());
    if (nul != std::string_view::npos) return make_error(nul_after_value_error(text, nul), ErrorKind::invalid_argument);
    return value;
  } catch (const Json::exception& e) {
    // The reader quotes the bytes of the token it stopped in, which can end
    // inside a multi-byte character; the message must be valid UTF-8 wherever
    // it is written.
    return make_error(utf8_lossy(e.what()), ErrorKind::invalid_argument);
  }
}

bool is_json_document(std::string_view text) {
  // A NUL ends the library's input; JSON has none outside a string, nor raw
  // inside one.
  if (text.find('\0') != std::string_view::npos || !nesting_within_limit(text)) return false;
  try {
    return Json::accept(text.begin(), text.end());
  } catch (const Json::exception&) {
    return false;
  }
}

namespace {

// Empties the containers below `value` leaves first, so that each value is
// destroyed once, holding nothing nested.
// Only containers are stepped into: most values are strings and numbers,
// which their container's clear() frees.
void release_nested(Json& value, std::size_t depth) {
  if (depth >= kMaxJsonNesting) return;
  if (value.is_object()) {
    Json::object_t& members = value.get_ref<Json::object_t&>();
    for (auto& member : members) {
      if (member.second.is_structured()) release_nested(member.second, depth + 1);
    }
    members.clear();
  } else if (value.is_array()) {
    Json::array_t& elements = value.get_ref<Json::array_t&>();
    for (Json& element : elements) {
      if (element.is_structured()) release_nested(element, depth + 1);
    }
    elements.clear();
  }
}

}  // namespace

void release_json(Json& value) {
  release_nested(value, 0);
  value = nullptr;
}

}  // namespace velmora::translation
