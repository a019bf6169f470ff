#pragma once
// One forward pass over JSON text that reads only the members its caller asks
// for, without building a value: the hot path of every reader of upstream
// events (each event is read once and dropped).
//
// The tokens are those of common/json/lexer.h, so the scanner accepts exactly
// the texts parse_json_document accepts (same grammar, byte-order mark, UTF-8
// and escape checks, finite numbers, nesting limit). A repeated key is handed
// over each time, so a caller that resets what a member fills before reading it
// keeps the last value, as the parser does. A caller that cannot read a member
// exactly without the parsed value gives up (`give_up()`) and parses the value
// instead.
//
// Every method that reads a value starts at its first byte and returns false
// when the text is no JSON document or the scan gave up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/lexer.h"

namespace velmora::translation {

// A member read as a count: absent, present but not a non-negative integer, or
// the count.
struct ScannedCount {
  bool present = false;
  std::optional<std::uint64_t> count;

  bool operator==(const ScannedCount&) const = default;
};

class JsonScanner {
 public:
  // A string token: the bytes between its quotes, escapes not decoded.
  using Text = json::lex::StringToken;

  explicit JsonScanner(std::string_view text) : in_{text.data(), text.data() + text.size()} {}

  // Before the top-level value: one byte-order mark, then whitespace.
  bool begin();
  // After the top-level value: only whitespace may follow.
  bool finish() {
    in_.skip_ws();
    return in_.p == in_.end;
  }

  // Ends the scan as a refusal would: the caller reads the parsed value.
  static bool give_up() { return false; }

  bool at(char c) const { return in_.at(c); }
  void ws() { in_.skip_ws(); }

  bool string(Text& out) { return in_.string(out) == json::lex::Fault::none; }  // at the opening quote
  // A number; when it is a non-negative integer that fits, its value goes to
  // `count` (when given).
  bool number(std::optional<std::uint64_t>* count);
  bool skip_value(int depth);

  // A key's name as the parser stores it. An escaped one is decoded into the
  // scanner's scratch, which the next name() reuses: compare it before reading
  // the member's value.
  std::string_view name(const Text& key) { return json::lex::unescaped(key, scratch_); }

  // Reads an object, handing each key to on_key(key, depth), which must read
  // its value.
  template <class OnKey>
  bool object(int depth, OnKey&& on_key);  // at '{'
  // Reads an array, handing each element's position to on_element(i, depth),
  // which must read it.
  template <class OnElement>
  bool array(int depth, OnElement&& on_element);  // at '['

  // A member value read as a count (see ScannedCount).
  bool count(ScannedCount& out, int depth);

 private:
  bool literal(std::string_view word) { return in_.literal(word) == json::lex::Fault::none; }

  json::lex::Cursor in_;
  std::string scratch_;
};

// --- templates ---

template <class OnKey>
bool JsonScanner::object(int depth, OnKey&& on_key) {
  if (++depth > static_cast<int>(json::kMaxDepth)) return false;
  ++in_.p;
  ws();
  if (at('}')) {
    ++in_.p;
    return true;
  }
  for (;;) {
    ws();
    if (!at('"')) return false;
    Text key;
    if (!string(key)) return false;
    ws();
    if (!at(':')) return false;
    ++in_.p;
    ws();
    if (!on_key(key, depth)) return false;
    ws();
    if (at(',')) {
      ++in_.p;
      continue;
    }
    if (at('}')) {
      ++in_.p;
      return true;
    }
    return false;
  }
}

template <class OnElement>
bool JsonScanner::array(int depth, OnElement&& on_element) {
  if (++depth > static_cast<int>(json::kMaxDepth)) return false;
  ++in_.p;
  ws();
  if (at(']')) {
    ++in_.p;
    return true;
  }
  for (std::size_t i = 0;; ++i) {
    ws();
    if (!on_element(i, depth)) return false;
    ws();
    if (at(',')) {
      ++in_.p;
      continue;
    }
    if (at(']')) {
      ++in_.p;
      return true;
    }
    return false;
  }
}

}  // namespace velmora::translation
