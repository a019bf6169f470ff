#pragma once
// Compact JSON writer for records: keys in the order the caller writes them, no
// whitespace, floats in shortest round-trip form with ".0" for whole numbers.
// It never writes a non-finite number: a NaN or infinity would make a stored
// document unreadable, so one is written as 0.0.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::json {

// Shortest text that reads back to `v`: "3.0", "0.3", "1e16", "1.5e-7", "-0.0".
// requires: v is finite.
std::string format_f64(double v);

// Room format_f64_into may write (its longest text is 24 bytes).
inline constexpr std::size_t kMaxF64Chars = 32;
// Writes format_f64(v) at `out`, which has room for kMaxF64Chars, and returns
// the end of the text. requires: v is finite.
char* format_f64_into(char* out, double v);

// Appends `s` as a JSON string: quotes, backslash and control characters
// escaped (\b \f \n \r \t, others as \u00xx); other characters as UTF-8.
// Invalid UTF-8 bytes become U+FFFD so the output is always valid JSON.
// Returns false when it had to replace such a byte.
bool append_quoted(std::string& out, std::string_view s);

// Length of the well-formed UTF-8 character starting at s[i] (1 for ASCII), or
// 0 when the bytes there are not one. requires: i < s.size().
std::size_t utf8_char_length(std::string_view s, std::size_t i);

// How a Writer writes a finite float: `shortest` as format_f64 (the stored
// form), `dumped` as nlohmann's dump ("1e-05", "1e+16"), for answers whose
// bytes were nlohmann's before they were written here.
enum class FloatForm { shortest, dumped };

class Writer {
 public:
  explicit Writer(std::string& out, FloatForm floats = FloatForm::shortest) : out_(out), floats_(floats) {}

  void null();
  void boolean(bool v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void string(std::string_view v);
  // A value already rendered as compact JSON text.
  void raw(std::string_view json_text);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  // True once a string or key held bytes that are not valid UTF-8 (written as
  // U+FFFD): the text then differs from the value it was written from.
  bool replaced_invalid_utf8() const { return replaced_invalid_utf8_; }

 private:
  void prefix();
  void open(char bracket);
  void close(char bracket);
  std::string& out_;
  FloatForm floats_;
  // The containers open around the current one: whether each needs a comma
  // before its next value, the innermost in the lowest bit. The 64 innermost
  // are held in place, so a writer allocates nothing of its own; deeper ones
  // spill into deep_. The current one's is comma_.
  std::uint64_t outer_ = 0;
  std::size_t depth_ = 0;
  std::vector<bool> deep_;
  bool comma_ = false;
  bool after_key_ = false;
  bool replaced_invalid_utf8_ = false;
};

// `write_json` overloads write one value; records add their own overloads in
// their namespace (found by argument-dependent lookup).
inline void write_json(Writer& w, const std::string& v) {
  w.string(v);
}
inline void write_json(Writer& w, bool v) {
  w.boolean(v);
}
inline void write_json(Writer& w, std::uint8_t v) {
  w.u64(v);
}
inline void write_json(Writer& w, std::uint16_t v) {
  w.u64(v);
}
inline void write_json(Writer& w, std::uint32_t v) {
  w.u64(v);
}
inline void write_json(Writer& w, std::uint64_t v) {
  w.u64(v);
}
inline void write_json(Writer& w, std::int64_t v) {
  w.i64(v);
}
inline void write_json(Writer& w, double v) {
  w.f64(v);
}
// Compact JSON text of a parsed value: no whitespace, non-ASCII characters as
// UTF-8, keys in the value's own order (ascending for json, insertion order for
// ordered_json). Invalid UTF-8 in a string becomes U+FFFD instead of throwing,
// so any value can be written.
std::string compact_json(const nlohmann::json& v);
std::string compact_json(const nlohmann::ordered_json& v);
// The same text appended to `out`, without a temporary string.
void append_compact_json(std::string& out, const nlohmann::json& v);
// append_compact_json of the JSON string `s`, without building the value:
// append_quoted's text, or the library's where `s` is not valid UTF-8 (the
// two replace invalid bytes differently).
void append_compact_string(std::string& out, std::string_view s);

// The library serializer's text of the finite float `v` ("1e-05", "3.0").
void append_dumped_f64(std::string& out, double v);

// Compact, keys in nlohmann's (ascending) order.
void write_json(Writer& w, const nlohmann::json& v);

// A number in the form nlohmann's dump gives it ("1e+16", "1e-05", where f64
// writes "1e16", "0.00001"); null when absent or not finite. For views whose
// text was nlohmann's before they were written here, so they keep their bytes.
void write_dumped_f64(Writer& w, std::optional<double> v);
template <class T>
void write_json(Writer& w, const std::optional<T>& v);
template <class T>
void write_json(Writer& w, const std::vector<T>& v);
template <class T>
void write_json(Writer& w, const std::map<std::string, T>& v);

template <class T>
void write_json(Writer& w, const std::optional<T>& v) {
  if (v) {
    write_json(w, *v);
  } else {
    w.null();
  }
}

template <class T>
void write_json(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) write_json(w, e);
  w.end_array();
}

template <class T>
void write_json(Writer& w, const std::map<std::string, T>& v) {
  w.begin_object();
  for (const auto& [k, e] : v) {
    w.key(k);
    write_json(w, e);
  }
  w.end_object();
}

}  // namespace velmora::json
