#pragma once
// YAML text to and from the JSON value model, through yaml-cpp.
//
// Reading resolves untagged plain scalars by the YAML 1.2 core schema (null,
// true/false, decimal, 0o octal and 0x hex integers, floats, .inf and .nan);
// quoted and block scalars are strings; the standard tags !!str, !!int,
// !!float, !!bool and !!null are honoured and any other tag is ignored.
// Mapping keys must be scalars and are taken as written. Aliases are expanded;
// an alias inside the node it names is refused. A document is refused when its
// text exceeds 1 MiB or what it builds (aliases' copies included) exceeds
// 200,000 nodes or 16 MiB of text, or nests deeper than 128: agents' files
// are a few kilobytes, and within these bounds a read takes well under a
// second. Line breaks are
// LF, CR LF or a lone CR; the text is UTF-8 (a NUL byte is refused).
//
// Writing quotes every string that a YAML 1.1 or 1.2 reader would take for
// another type ("123", "1.0", "0x1F", "true", "yes", "on", "~", ".inf",
// "2024-01-31", "12:30") or holds a carriage return, so a string stays a
// string; floats are written with a decimal point and a signed exponent, which
// both versions read as floats. A key longer than an implicit key may be
// (1,024 characters once written) takes the explicit form, "? key".
// Pure and thread-safe.

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmora::agents {

// Exactly one YAML document (a text without one, or with several, fails); any
// top-level value. Errors carry yaml-cpp's description.
Result<nlohmann::json> parse_yaml_document(std::string_view text);

// A block-style YAML document ending in a line break. Non-finite numbers are
// written as .inf, -.inf and .nan.
//
// `sources` are the texts the value was read from (the current file first):
// a scalar that one of them wrote plain at the same place, with the same
// value, is written in that form, and a mapping key keeps the plainness the
// first source with that key gave it. YAML 1.1 readers (PyYAML) resolve plain
// scalars differently (off and no are false, 0755 is 493, 1_000 is 1000,
// 2024-01-31 is a date, 1e3 a string), so values the gateway did not write
// read the same to them before and after. Sources that cannot be read are
// ignored; when the kept forms would not read back as `value`, none are kept.
Result<std::string> render_yaml(const nlohmann::json& value, std::initializer_list<std::string_view> sources = {});

// True when a plain scalar `text` would not read back as that string.
bool yaml_string_needs_quotes(std::string_view text);

}  // namespace velmora::agents
