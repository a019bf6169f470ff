#pragma once
// Safe reads of untrusted JSON values and bounded parsing.
//
// Every reader takes a pointer that may be null and returns null, an empty text
// or nullopt when the shape is wrong: none of them throws. Pointers and views
// point into the given value and live as long as it does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json/reader.h"
#include "common/result.h"

namespace velmora::translation {

using Json = nlohmann::json;

// Member `key` of `value` when `value` is an object that has it; else null.
const Json* find_member(const Json* value, std::string_view key);
inline const Json* find_member(const Json& value, std::string_view key) {
  return find_member(&value, key);
}

// Member `key` when present and not JSON null; else null.
const Json* find_non_null(const Json& value, std::string_view key);

// Element `index` of `value` when `value` is an array long enough; else null.
const Json* find_element(const Json* value, std::size_t index);

// The string held by `value`, or the empty text when it is absent or not a string.
std::string_view text_or_empty(const Json* value);

// The string held by `value` when it is a non-empty string; else nullopt.
std::optional<std::string_view> non_empty_text(const Json* value);

// True when `value` is the string `expected`.
bool is_text(const Json* value, std::string_view expected);

// The value as an unsigned count: a non-negative integer (never a fraction,
// never negative); else nullopt.
std::optional<std::uint64_t> as_unsigned(const Json* value);

// `value` when it is an array; else null.
const Json* as_array(const Json* value);

// Deepest array/object nesting accepted by parse_json_document, the limit the
// gateway applies to request bodies. Deeper values would make the recursive
// writer and copier run out of stack.
inline constexpr std::size_t kMaxJsonNesting = json::kMaxDepth;

// Reads `text` as exactly one JSON value (surrounding whitespace allowed). The
// error carries the reader's own message, made valid UTF-8 (a character the
// reader quotes only in part becomes U+FFFD). A NUL byte is refused wherever
// it lies, also after the value, where the library's reader would stop.
Result<Json> parse_json_document(std::string_view text);

// Whether parse_json_document would succeed, without building the value.
bool is_json_document(std::string_view text);

// Frees what `value` holds, leaving it null: the same end as its destructor,
// about half the work on a parsed request (the library's destructor first
// moves every nested value onto a heap stack of its own). Past the nesting
// limit the rest is left to the destructor.
void release_json(Json& value);

}  // namespace velmora::translation
