#pragma once
// Internal to the format-keeping TOML editor (toml_edit.h).
// Concrete syntax of a TOML text: where every header, key and value sits, by
// byte offset. Nothing here changes text. The scanner expects text that a full TOML reader has already
// accepted and only needs to find spans, but it never reads out of range and
// reports anything it cannot follow as an error.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::agents {

// Decoded key components, outermost first. Empty for the root table.
using TomlPath = std::vector<std::string>;

enum class TomlValueShape { string, inline_table, array, other };

// One `key = value`, either on its own line in a section or inside an inline
// table. Offsets are into the scanned text.
struct TomlEntry {
  TomlPath key;  // dotted key parts, relative to the container
  std::size_t key_begin = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;   // one past the value's last byte
  std::size_t line_begin = 0;  // section entries: start of the line
  std::size_t line_end = 0;    // section entries: past the line break (or end of text)
  TomlValueShape shape = TomlValueShape::other;
  // Inline tables: the braces and the members, in text order.
  std::size_t open = 0;
  std::size_t close = 0;
  std::vector<TomlEntry> members;
};

// A header line and the entries below it; the first section is the root (no
// header, path empty).
struct TomlSection {
  TomlPath path;
  bool array = false;          // [[path]]
  std::size_t lead_begin = 0;  // start of the comment lines right above the header
  std::size_t begin = 0;       // start of the header line
  std::size_t header_end = 0;  // past the header line's break
  std::vector<TomlEntry> entries;
};

struct TomlSyntax {
  std::vector<TomlSection> sections;  // sections[0] is the root
};

Result<TomlSyntax> scan_toml(std::string_view text);

// A key component as TOML writes it: bare when it is made only of A-Z, a-z,
// 0-9, "-" and "_", otherwise a basic string.
std::string render_toml_key(std::string_view key);
// Components joined with ".", each rendered by render_toml_key.
std::string render_toml_path(const TomlPath& path);
// A basic string: quotes, backslash and control characters escaped.
std::string render_toml_string(std::string_view value);

}  // namespace velmora::agents
