#pragma once
// Random JSON texts from a seeded generator, for the tests that hold a fast
// writer against the library's value and its compact text: numbers at and
// past the edges of their kinds and in every written form, strings with
// escapes, surrogate pairs and multi-byte characters, keys out of order and
// repeated, random white space, and now and then a fault the parser refuses.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <string_view>

namespace velmora::test_support {

struct RandomJson {
  std::string text;
  bool repeated_key = false;  // an object holds a key twice
  bool escaped_key = false;   // a key holds a character JSON writes escaped
  bool damaged = false;       // a fault was put in on purpose
};

class RandomJsonGenerator {
 public:
  explicit RandomJsonGenerator(std::uint32_t seed) : rng_(seed) {}

  RandomJson next() {
    doc_ = RandomJson{};
    if (chance(30)) doc_.text += "\xEF\xBB\xBF";
    space();
    if (chance(4)) {
      scalar();
    } else if (chance(2)) {
      object(0);
    } else {
      array(0);
    }
    space();
    if (chance(40)) doc_.text += std::string_view("\0 trailing", 10);
    if (chance(60)) damage("} x");
    return std::move(doc_);
  }

 private:
  bool chance(unsigned one_in) { return rng_() % one_in == 0; }
  std::size_t pick(std::size_t n) { return rng_() % n; }

  void damage(std::string_view what) {
    doc_.text += what;
    doc_.damaged = true;
  }

  void space() {
    if (!chance(3)) return;
    static constexpr std::string_view kSpace = " \t\n\r";
    for (std::size_t n = 1 + pick(3); n > 0; --n) doc_.text += kSpace[pick(kSpace.size())];
  }

  void value(int depth) {
    const std::size_t kind = pick(depth >= 6 ? 6 : 8);
    if (kind == 6) return object(depth + 1);
    if (kind == 7) return array(depth + 1);
    scalar();
  }

  void scalar() {
    switch (pick(6)) {
      case 0:
        static constexpr std::string_view kLiterals[] = {"null", "true", "false"};
        doc_.text += kLiterals[pick(std::size(kLiterals))];
        if (chance(300)) damage("x");  // a misspelt literal
        return;
      case 1:
      case 2:
        return integer();
      case 3:
        return floating();
      default:
        doc_.text += '"';
        string_body(nullptr);
        doc_.text += '"';
    }
  }

  void digits(std::size_t n, bool leading_zero_ok) {
    for (std::size_t i = 0; i < n; ++i) {
      doc_.text += static_cast<char>('0' + ((i == 0 && !leading_zero_ok) ? 1 + pick(9) : pick(10)));
    }
  }

  void integer() {
    static constexpr std::string_view kEdges[] = {
        "0",
        "-0",
        "9223372036854775807",
        "9223372036854775808",
        "-9223372036854775807",
        "-9223372036854775808",
        "-9223372036854775809",
        "18446744073709551615",
        "18446744073709551616",
        "-18446744073709551615",
        "99999999999999999999999",
        "400",
        "404",
        "599",
        "600",
    };
    if (chance(3)) {
      doc_.text += kEdges[pick(std::size(kEdges))];
      return;
    }
    if (chance(3)) doc_.text += '-';
    digits(1 + pick(chance(4) ? 22 : 4), false);
    if (chance(500)) damage("0x");  // a number run into a letter
  }

  void floating() {
    switch (pick(3)) {
      case 0: {  // a double's own digits
        double d = 0;
        do {
          d = std::bit_cast<double>((std::uint64_t{rng_()} << 32) | rng_());
        } while (!std::isfinite(d));
        char buf[40];
        std::snprintf(buf, sizeof buf, chance(2) ? "%.17g" : "%.6g", d);
        doc_.text += buf;
        return;
      }
      case 1: {  // decimal forms with an exponent, some past a double's range
        if (chance(2)) doc_.text += '-';
        digits(1, true);
        if (chance(2)) {
          doc_.text += '.';
          digits(1 + pick(20), true);
        }
        doc_.text += "eE"[pick(2)];
        if (chance(2)) doc_.text += "+-"[pick(2)];
        doc_.text += std::to_string(pick(chance(10) ? 420 : 30));
        return;
      }
      default: {  // short fractions and whole floats
        if (chance(2)) doc_.text += '-';
        digits(1 + pick(6), pick(2) == 0);
        doc_.text += '.';
        digits(1 + pick(4), true);
      }
    }
  }

  // A string's text between its quotes; `decoded` gets what it reads as (for
  // keys, to find repeated ones).
  void string_body(std::string* decoded) {
    static constexpr std::string_view kPlain[] = {"a", "id", "error", "code", "model", " ", "Z", "~", "\x7F", "x y"};
    static constexpr std::string_view kChars[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE4\xB8\xAD"};
    static constexpr std::string_view kEscapes[] = {R"(\")", R"(\\)", R"(\/)", R"(\b)",
                                                    R"(\f)", R"(\n)", R"(\r)", R"(\t)"};
    static constexpr std::string_view kEscaped[] = {"\"", "\\", "/", "\b", "\f", "\n", "\r", "\t"};
    // Keys are short, so that objects often hold a key twice, but not most.
    for (std::size_t n = decoded != nullptr ? 1 + pick(3) : pick(5); n > 0; --n) {
      std::string plain;
      switch (pick(decoded == nullptr ? 7 : chance(20) ? 5 : 4)) {
        case 0:
        case 1:
          plain = kPlain[pick(std::size(kPlain))];
          break;
        case 2:
          plain = kChars[pick(std::size(kChars))];
          break;
        case 3: {  // a letter escaped: \u0061 reads as "a"
          const char c = static_cast<char>('a' + pick(26));
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
          doc_.text += buf;
          if (decoded) *decoded += c;
          continue;
        }
        case 4: {
          const std::size_t e = pick(std::size(kEscapes));
          doc_.text += kEscapes[e];
          if (decoded) *decoded += kEscaped[e];
          continue;
        }
        case 5: {
          static constexpr std::string_view kUnicode[] = {
              R"(\u0000)", R"(\u001f)", R"(\u00e9)", R"(\u20AC)", R"(\ud83d\ude00)", R"(\uDBFF\uDFFF)", R"(\u007f)"};
          doc_.text += kUnicode[pick(std::size(kUnicode))];
          continue;
        }
        default:
          if (chance(20)) {
            static constexpr std::string_view kFaults[] = {R"(\udc00)", R"(\ud800x)", "\xC3\x28", "\xED\xA0\x80",
                                                           "\x01",      "\xFF",       R"(\x)"};
            damage(kFaults[pick(std::size(kFaults))]);
          }
          continue;
      }
      doc_.text += plain;
      if (decoded) *decoded += plain;
    }
  }

  void object(int depth) {
    doc_.text += '{';
    space();
    std::set<std::string> keys;
    for (std::size_t n = pick(depth == 0 ? 9 : 6), i = 0; i < n; ++i) {
      if (i > 0) {
        doc_.text += ',';
        space();
      }
      std::string key;
      doc_.text += '"';
      string_body(&key);
      doc_.text += '"';
      for (const char c : key) {
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) doc_.escaped_key = true;
      }
      if (!keys.insert(key).second) doc_.repeated_key = true;
      space();
      doc_.text += ':';
      space();
      value(depth);
      space();
    }
    if (chance(200)) damage(",");  // a trailing comma
    doc_.text += '}';
  }

  void array(int depth) {
    doc_.text += '[';
    space();
    for (std::size_t n = pick(6), i = 0; i < n; ++i) {
      if (i > 0) {
        doc_.text += ',';
        space();
      }
      value(depth);
      space();
    }
    doc_.text += ']';
  }

  std::mt19937 rng_;
  RandomJson doc_;
};

}  // namespace velmora::test_support
