/*
 * Turns TOML text into a list of sections with the byte ranges of their headers, keys and values,
 * and renders keys, paths and strings back into TOML. One forward pass walks the text line by
 * line; keys and values are read by methods that share a single cursor and call each other for
 * nested arrays and inline tables. The first syntax error ends the scan and is returned with its
 * byte offset. Rendering keeps no state and quotes a key only when its characters demand it.
 */
#include "agents/formats/toml_syntax.h"

#include <cstdint>

#include "common/utf8.h"

namespace velmora::agents {
namespace {

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Each reading method expects the cursor `i_` on the first character of its construct and, on
// success, leaves it just past the last one. The cursor is never reset, so a scanner serves for
// one `run`.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  Result<TomlSyntax> run() {
    TomlSyntax out;
    // The first section stands for the root table: its path stays empty, and it takes the entries
    // that come before any header. It also keeps `sections.back()` valid for the first entry.
    out.sections.emplace_back();
    // The mark is skipped but still counted, so offsets remain positions in the text as passed in.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;  // a byte order mark
    std::size_t comment_block = npos;               // start of the comment lines just read
    while (i_ < s_.size()) {
      const std::size_t line_begin = i_;
      skip_blanks();
      if (i_ >= s_.size()) break;
      const char c = s_[i_];
      if (at_newline()) {
        skip_newline();
        // A blank line cuts earlier comments off from the next header. In "# a\n\n# b\n[t]" the
        // header begins at byte 9 and its `lead_begin` is 5, so "# b" belongs to it and "# a" does
        // not.
        comment_block = npos;
        continue;
      }
      if (c == '#') {
        skip_comment();
        if (!at_newline() && i_ < s_.size()) return fail("comment");
        skip_newline();
        if (comment_block == npos) comment_block = line_begin;
        continue;
      }
      if (c == '[') {
        TomlSection section;
        section.lead_begin = comment_block == npos ? line_begin : comment_block;
        section.begin = line_begin;
        ++i_;
        // The second bracket must follow at once, and so must the closing pair below; blanks are
        // accepted only around the key between them.
        if (peek() == '[') {
          section.array = true;
          ++i_;
        }
        skip_blanks();
        RETURN_IF_ERROR(key(section.path));
        skip_blanks();
        if (peek() != ']') return fail("table header");
        ++i_;
        if (section.array) {
          if (peek() != ']') return fail("table header");
          ++i_;
        }
        RETURN_IF_ERROR(line_tail());
        // The line break is already consumed here, so `header_end` is where the next line starts.
        // `line_end` of an entry works the same way.
        section.header_end = i_;
        out.sections.push_back(std::move(section));
        comment_block = npos;
        continue;
      }
      TomlEntry entry;
      entry.line_begin = line_begin;
      RETURN_IF_ERROR(key_value(entry));
      RETURN_IF_ERROR(line_tail());
      entry.line_end = i_;
      // Entries go to the section opened last, with the key path as written on the line, not
      // joined with the section's path.
      out.sections.back().entries.push_back(std::move(entry));
      comment_block = npos;
    }
    return out;
  }

 private:
  static constexpr std::size_t npos = std::string_view::npos;

  // Past the end this yields '\0', which matches no syntax character, so lookahead needs no bounds
  // check and the skipping loops stop by themselves.
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  void skip_newline() {
    if (peek() == '\r') ++i_;
    if (peek() == '\n') ++i_;
  }
  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t') ++i_;
  }
  void skip_comment() {
    while (i_ < s_.size() && !at_newline()) ++i_;
  }
  // Blanks, comments and line breaks, as allowed inside arrays.
  void skip_space_and_comments() {
    for (;;) {
      skip_blanks();
      if (peek() == '#') {
        skip_comment();
      } else if (at_newline()) {
        skip_newline();
      } else {
        return;
      }
    }
  }
  // The offset is the cursor at the moment of failure, counted from 0, which may lie a little past
  // the start of the faulty construct.
  Error fail(std::string_view what) const {
    return make_error("Unexpected TOML syntax in " + std::string(what) + " at byte " + std::to_string(i_));
  }

  // After a header or a value: blanks, an optional comment, then a line break
  // or the end of the text.
  Status line_tail() {
    skip_blanks();
    if (peek() == '#') skip_comment();
    if (i_ >= s_.size()) return ok_status();
    if (!at_newline()) return fail("line end");
    skip_newline();
    return ok_status();
  }

  // Reads a dotted key and appends one decoded part per segment: `a . "b.c"` gives the two parts
  // `a` and `b.c`. Blanks after the last part are consumed too.
  Status key(TomlPath& out) {
    for (;;) {
      std::string part;
      RETURN_IF_ERROR(simple_key(part));
      out.push_back(std::move(part));
      skip_blanks();
      if (peek() != '.') return ok_status();
      ++i_;
      skip_blanks();
    }
  }

  Status simple_key(std::string& out) {
    const char c = peek();
    if (c == '"') {
      // Two quotes alone are a valid empty key; a third would open a multi-line string, which
      // cannot be a key.
      if (peek(1) == '"' && peek(2) == '"') return fail("key");
      return basic_string(&out);
    }
    if (c == '\'') {
      if (peek(1) == '\'' && peek(2) == '\'') return fail("key");
      return literal_string(&out);
    }
    const std::size_t start = i_;
    while (is_bare_key_char(peek())) ++i_;
    if (i_ == start) return fail("key");
    out.assign(s_.substr(start, i_ - start));
    return ok_status();
  }

  // "..." with escapes; `out` (when given) receives the decoded text.
  Status basic_string(std::string* out) {
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return ok_status();
      }
      if (c == '\n') break;
      if (c != '\\') {
        if (out) *out += c;
        ++i_;
        continue;
      }
      const char e = peek(1);
      // Steps over the backslash and its letter together, so an escaped quote is never taken for
      // the closing one.
      i_ += 2;
      switch (e) {
        case 'b':
          if (out) *out += '\b';
          break;
        case 't':
          if (out) *out += '\t';
          break;
        case 'n':
          if (out) *out += '\n';
          break;
        case 'f':
          if (out) *out += '\f';
          break;
        case 'r':
          if (out) *out += '\r';
          break;
        case '"':
          if (out) *out += '"';
          break;
        case '\\':
          if (out) *out += '\\';
          break;
        case 'u':
        case 'U': {
          const int digits = e == 'u' ? 4 : 8;
          std::uint32_t cp = 0;
          for (int k = 0; k < digits; ++k) {
            const int d = hex_digit_value(peek());
            if (d < 0) return fail("string escape");
            cp = cp * 16 + static_cast<std::uint32_t>(d);
            ++i_;
          }
          // Surrogates and numbers above the Unicode range have no UTF-8 form. Eight hex digits
          // just fit the 32 bits of `cp`, so the sum cannot wrap before this test.
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("string escape");
          if (out) append_utf8(*out, cp);
          break;
        }
        default:
          return fail("string escape");
      }
    }
    return fail("string");
  }

  Status literal_string(std::string* out) {
    ++i_;
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] != '\'' && s_[i_] != '\n') ++i_;
    // Covers both a line break and the end of the text, where `peek` gives '\0'.
    if (peek() != '\'') return fail("string");
    if (out) out->assign(s_.substr(start, i_ - start));
    ++i_;
    return ok_status();
  }

  // """...""" or '''...''': up to two quotes may stand right before the closing
  // delimiter, and belong to the content.
  Status multiline_string(char quote) {
    i_ += 3;
    while (i_ < s_.size()) {
      if (quote == '"' && s_[i_] == '\\') {
        // Skipping the escaped character keeps `\"` from counting towards a closing delimiter. The
        // escape itself is not checked here.
        i_ += 2;
        continue;
      }
      if (s_[i_] == quote && peek(1) == quote && peek(2) == quote) {
        i_ += 3;
        // With `"""a"""""` the first three quotes after `a` match, then this loop takes the other
        // two, so the value ends after all five.
        for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++i_;
        return ok_status();
      }
      ++i_;
    }
    return fail("multi-line string");
  }

  Status key_value(TomlEntry& entry) {
    entry.key_begin = i_;
    RETURN_IF_ERROR(key(entry.key));
    skip_blanks();
    if (peek() != '=') return fail("key/value pair");
    ++i_;
    skip_blanks();
    return value(entry);
  }

  // Records the shape and the range from `value_begin` to `value_end`, without decoding the text.
  // Surrounding blanks and comments stay outside the range, so it can be replaced on its own.
  Status value(TomlEntry& entry) {
    entry.value_begin = i_;
    const char c = peek();
    if (c == '"' || c == '\'') {
      entry.shape = TomlValueShape::string;
      if (peek(1) == c && peek(2) == c) {
        RETURN_IF_ERROR(multiline_string(c));
      } else if (c == '"') {
        RETURN_IF_ERROR(basic_string(nullptr));
      } else {
        RETURN_IF_ERROR(literal_string(nullptr));
      }
    } else if (c == '[') {
      entry.shape = TomlValueShape::array;
      RETURN_IF_ERROR(array());
    } else if (c == '{') {
      entry.shape = TomlValueShape::inline_table;
      RETURN_IF_ERROR(inline_table(entry));
    } else {
      // Numbers, booleans and date-times; a date-time may hold one space.
      const std::size_t start = i_;
      // Stops only at characters that can end a bare value, not at a blank, so `1979-05-27
      // 07:32:00 # x` is read up to `#` and then trimmed back to the last `0`. Whether the text is
      // a real number or date is not checked here.
      while (i_ < s_.size()) {
        const char d = s_[i_];
        if (d == ',' || d == ']' || d == '}' || d == '#' || d == '\n' || d == '\r') break;
        ++i_;
      }
      std::size_t end = i_;
      while (end > start && (s_[end - 1] == ' ' || s_[end - 1] == '\t')) --end;
      if (end == start) return fail("value");
      i_ = end;
    }
    entry.value_end = i_;
    return ok_status();
  }

  // Elements are scanned only to find the closing bracket and are then dropped, so inline tables
  // inside an array leave no members behind. A comma before `]` is accepted, since the loop tests
  // for the bracket first.
  Status array() {
    ++i_;
    for (;;) {
      skip_space_and_comments();
      if (peek() == ']') {
        ++i_;
        return ok_status();
      }
      if (i_ >= s_.size()) return fail("array");
      TomlEntry element;
      RETURN_IF_ERROR(value(element));
      skip_space_and_comments();
      if (peek() == ',') {
        ++i_;
      } else if (peek() != ']') {
        return fail("array");
      }
    }
  }

  // Fills `entry.members` recursively, and sets `open` and `close` to the offsets of the two
  // braces themselves. Only blanks are skipped between members, so a line break there is an error,
  // and after a comma another member must follow.
  Status inline_table(TomlEntry& entry) {
    entry.open = i_;
    ++i_;
    skip_blanks();
    if (peek() != '}') {
      for (;;) {
        TomlEntry member;
        RETURN_IF_ERROR(key_value(member));
        entry.members.push_back(std::move(member));
        skip_blanks();
        if (peek() == ',') {
          ++i_;
          skip_blanks();
          continue;
        }
        if (peek() == '}') break;
        return fail("inline table");
      }
    }
    entry.close = i_;
    ++i_;
    return ok_status();
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Result<TomlSyntax> scan_toml(std::string_view text) {
  return Scanner(text).run();
}

// An empty key has to be quoted, and so does one holding a dot: `a.b` unquoted would read back as
// two parts.
std::string render_toml_key(std::string_view key) {
  bool bare = !key.empty();
  for (char c : key) bare = bare && is_bare_key_char(c);
  return bare ? std::string(key) : render_toml_string(key);
}

std::string render_toml_path(const TomlPath& path) {
  std::string out;
  for (const auto& part : path) {
    // An empty first part renders as `""`, so `out` is empty only before the first part and no dot
    // gets lost.
    if (!out.empty()) out += '.';
    out += render_toml_key(part);
  }
  return out;
}

std::string render_toml_string(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char ch : value) {
    // Bytes of multi-byte UTF-8 characters may be negative as `char`; unsigned, they fall outside
    // the control range below and are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace velmora::agents
