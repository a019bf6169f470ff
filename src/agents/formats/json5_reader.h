#pragma once
// A JSON5 reader into the JSON value model (nlohmann::json, whose objects keep
// their members in ascending byte order). JSON5 includes plain JSON and JSONC:
// line and block comments, trailing commas, single-quoted strings, unquoted
// member names, hexadecimal numbers, a leading "+", ".5" and "5.", Infinity and
// NaN, escaped line continuations in strings, Unicode white space.
//
// Numbers: an integer literal that fits is read as an integer (unsigned when
// not negative), anything else as a double; Infinity and NaN and literals too
// large for a double are non-finite doubles (written back as null). A member
// given twice keeps its last value. Nesting deeper than json::kMaxDepth fails.
// Pure and thread-safe.

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmora::agents {

// One JSON5 value; only white space and comments may surround it, so an empty
// or comment-only text fails. Errors describe the fault followed by
// " at line L column C" (1-based; columns count characters).
Result<nlohmann::json> parse_json5(std::string_view text);

}  // namespace velmora::agents
