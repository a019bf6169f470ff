#pragma once
// What a YAML 1.1 reader makes of a document: Hermes reads its file with
// PyYAML (SafeLoader), whose implicit resolvers give plain scalars other types
// than YAML 1.2 does (off is false, 0755 is 493, 1_000 is 1000, 2024-01-31 a
// date, 1e3 a string). Each scalar becomes its type and a canonical text of
// its value, so two spellings of one value compare equal.

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace velmora::test_support {

struct Yaml11Value {
  std::string type;  // null, bool, int, float, timestamp, merge, value, str
  std::string value;
  bool operator==(const Yaml11Value&) const = default;
};

inline std::string without_underscores(std::string s) {
  std::erase(s, '_');
  return s;
}

// Digits of `base` after the sign and prefix, as a decimal text (none past
// 128 bits, which no test reaches).
inline std::optional<std::string> integer_text(std::string_view digits, int base, bool negative) {
  unsigned __int128 v = 0;
  for (char c : digits) {
    const int d = c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0';
    if (d < 0 || d >= base) return std::nullopt;
    v = v * base + d;
  }
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  if (negative && out != "0") out.insert(0, "-");
  return out;
}

// Base 60 parts "a:b:c" as one number.
inline double sexagesimal(std::string_view s) {
  double v = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = s.find(':', start);
    v = v * 60 + std::stod(std::string(s.substr(start, colon - start)));
    if (colon == std::string_view::npos) return v;
    start = colon + 1;
  }
}

inline std::string float_text(double v) {
  if (std::isnan(v)) return "nan";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

// A scalar as PyYAML's SafeLoader resolves it; quoted and block scalars are
// strings.
inline Yaml11Value yaml11_scalar(const std::string& text, bool plain) {
  if (!plain) return {"str", text};
  static const std::regex kBool("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  static const std::regex kFloat(
      "[-+]?([0-9][0-9_]*)\\.[0-9_]*([eE][-+][0-9]+)?|\\.[0-9][0-9_]*([eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  static const std::regex kInt(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+");
  static const std::regex kNull("~|null|Null|NULL|");
  static const std::regex kTimestamp(
      "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?([Tt]|[ \\t]+)"
      "[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](\\.[0-9]*)?([ \\t]*(Z|[-+][0-9][0-9]?(:[0-9][0-9])?))?");
  if (std::regex_match(text, kNull)) return {"null", ""};
  if (std::regex_match(text, kBool)) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return {"bool", c == 'y' || c == 't' || (c == 'o' && text.size() == 2) ? "true" : "false"};
  }
  if (std::regex_match(text, kInt)) {
    std::string s = without_underscores(text);
    bool negative = false;
    if (s[0] == '-' || s[0] == '+') {
      negative = s[0] == '-';
      s.erase(0, 1);
    }
    std::optional<std::string> v;
    if (s.find(':') != std::string::npos) {
      v = float_text(negative ? -sexagesimal(s) : sexagesimal(s));
    } else if (s.starts_with("0b")) {
      v = integer_text(s.substr(2), 2, negative);
    } else if (s.starts_with("0x")) {
      v = integer_text(s.substr(2), 16, negative);
    } else if (s.size() > 1 && s[0] == '0') {
      v = integer_text(s.substr(1), 8, negative);
    } else {
      v = integer_text(s, 10, negative);
    }
    return {"int", v.value_or(text)};
  }
  if (std::regex_match(text, kFloat)) {
    std::string s = without_underscores(text);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s.ends_with(".inf")) return {"float", s[0] == '-' ? "-inf" : "inf"};
    if (s.ends_with(".nan")) return {"float", "nan"};
    const bool negative = s[0] == '-';
    if (s[0] == '-' || s[0] == '+') s.erase(0, 1);
    const double v = s.find(':') != std::string::npos ? sexagesimal(s) : std::stod(s);
    return {"float", float_text(negative ? -v : v)};
  }
  if (std::regex_match(text, kTimestamp)) return {"timestamp", text};
  if (text == "<<") return {"merge", text};
  if (text == "=") return {"value", text};
  return {"str", text};
}

inline Yaml11Value yaml11_node(const YAML::Node& node) {
  if (node.IsNull()) return {"null", ""};
  const std::string& tag = node.Tag();
  if (tag == "?") return yaml11_scalar(node.Scalar(), true);
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return {"str", node.Scalar()};
  return {tag, node.Scalar()};
}

inline void collect_yaml11(const YAML::Node& node, const std::string& place, std::map<std::string, Yaml11Value>& out) {
  if (node.IsMap()) {
    for (const auto& entry : node) {
      // Keys are placed by their text; the key's own value is kept beside.
      const std::string key_place = place + "/" + entry.first.Scalar();
      out[key_place + " (key)"] = yaml11_node(entry.first);
      collect_yaml11(entry.second, key_place, out);
    }
  } else if (node.IsSequence()) {
    for (std::size_t i = 0; i < node.size(); ++i) collect_yaml11(node[i], place + "/" + std::to_string(i), out);
  } else {
    out[place] = yaml11_node(node);
  }
}

// Every scalar of `text`, keys included, by its place ("/model/default").
inline std::map<std::string, Yaml11Value> yaml11_view(const std::string& text) {
  std::map<std::string, Yaml11Value> out;
  collect_yaml11(YAML::Load(text), "", out);
  return out;
}

}  // namespace velmora::test_support
