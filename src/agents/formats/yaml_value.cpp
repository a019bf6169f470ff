#include "agents/formats/yaml_value.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <yaml-cpp/yaml.h>

#include "agents/formats/number_text.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace velmora::agents {

namespace {

using nlohmann::json;

// Aliases can make a small text expand to an enormous value; past this many
// nodes the document is refused.
constexpr std::size_t kMaxNodes = 1'000'000;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

bool is_core_null(std::string_view s) {
  return s.empty() || one_of(s, {"~", "null", "Null", "NULL"});
}

std::optional<bool> core_bool(std::string_view s) {
  if (one_of(s, {"true", "True", "TRUE"})) return true;
  if (one_of(s, {"false", "False", "FALSE"})) return false;
  return std::nullopt;
}

// Digits of `base` only, at least one.
std::optional<json> unsigned_in_base(std::string_view digits, int base, bool negative) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                               : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return std::nullopt;
  }
  std::uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (ec == std::errc() && ptr == digits.data() + digits.size()) {
    if (!negative) return json(u);
    if (u == 0) return json(std::int64_t{0});
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return json(static_cast<std::int64_t>(0 - u));
    }
  }
  double wide = 0;
  for (char c : digits)
    wide = wide * base + (is_digit(c) ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10));
  return json(negative ? -wide : wide);
}

std::optional<json> core_int(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') return unsigned_in_base(s.substr(2), 8, false);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return unsigned_in_base(s.substr(2), 16, false);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  return unsigned_in_base(s, 10, negative);
}

std::optional<json> core_float(std::string_view s) {
  if (one_of(s, {".nan", ".NaN", ".NAN"})) return json(std::numeric_limits<double>::quiet_NaN());
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (one_of(s, {".inf", ".Inf", ".INF"})) {
    const double inf = std::numeric_limits<double>::infinity();
    return json(negative ? -inf : inf);
  }
  std::optional<double> v = decimal_to_double(s);
  if (!v) return std::nullopt;
  return json(negative ? -*v : *v);
}

// An untagged plain scalar under the core schema.
json resolve_plain(const std::string& s) {
  if (is_core_null(s)) return json(nullptr);
  if (std::optional<bool> b = core_bool(s)) return json(*b);
  if (std::optional<json> i = core_int(s)) return *i;
  if (std::optional<json> f = core_float(s)) return *f;
  return json(s);
}

json resolve_tagged(const std::string& tag, const std::string& s) {
  if (tag == "?") return resolve_plain(s);
  if (tag.rfind(kTagPrefix, 0) == 0) {
    const std::string_view name = std::string_view(tag).substr(kTagPrefix.size());
    if (name == "null" && is_core_null(s)) return json(nullptr);
    if (name == "bool") {
      if (std::optional<bool> b = core_bool(s)) return json(*b);
    }
    if (name == "int") {
      if (std::optional<json> i = core_int(s)) return *i;
    }
    if (name == "float") {
      if (std::optional<json> f = core_float(s)) return *f;
      if (std::optional<json> i = core_int(s)) return json(i->get<double>());
    }
  }
  return json(s);
}

class Converter {
 public:
  Result<json> convert(const YAML::Node& node, std::size_t depth) {
    if (++nodes_ > kMaxNodes) return make_error("YAML document has too many nodes");
    switch (node.Type()) {
      case YAML::NodeType::Null:
        return node.Tag() == kStrTag ? json("") : json(nullptr);
      case YAML::NodeType::Scalar:
        return resolve_tagged(node.Tag(), node.Scalar());
      case YAML::NodeType::Sequence: {
        if (depth >= velmora::json::kMaxDepth) return make_error("recursion limit exceeded");
        json array = json::array();
        for (const YAML::Node& item : node) {
          ASSIGN_OR_RETURN(json value, convert(item, depth + 1));
          array.push_back(std::move(value));
        }
        return array;
      }
      case YAML::NodeType::Map: {
        if (depth >= velmora::json::kMaxDepth) return make_error("recursion limit exceeded");
        json object = json::object();
        for (const auto& entry : node) {
          const YAML::Node key = entry.first;
          const YAML::Node item = entry.second;
          std::string name;
          if (key.Type() == YAML::NodeType::Scalar) {
            name = key.Scalar();
          } else if (key.Type() == YAML::NodeType::Null) {
            name = "null";
          } else {
            return make_error("mapping key is not a scalar at line " + std::to_string(key.Mark().line + 1) +
                              " column " + std::to_string(key.Mark().column + 1));
          }
          ASSIGN_OR_RETURN(json value, convert(item, depth + 1));
          object[std::move(name)] = std::move(value);
        }
        return object;
      }
      case YAML::NodeType::Undefined:
        break;
    }
    return make_error("undefined YAML node");
  }

 private:
  std::size_t nodes_ = 0;
};

// Shortest round-trip digits, with a point and a signed exponent so that YAML
// 1.1 readers (which need both) see a float too: 1e16 -> 1.0e+16.
std::string yaml_float(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v < 0 ? "-.inf" : ".inf";
  std::string text = velmora::json::format_f64(v);
  const std::size_t e = text.find('e');
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  if (mantissa.find('.') == std::string::npos) mantissa += ".0";
  if (exponent[0] != '-' && exponent[0] != '+') exponent.insert(0, "+");
  return mantissa + "e" + exponent;
}

bool all_of_chars(std::string_view s, std::string_view allowed) {
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

// U+0085, U+2028 and U+2029 are line breaks to YAML 1.1 readers (PyYAML):
// written raw they end a plain scalar or fold to a space in a quoted one.
bool holds_unicode_line_break(std::string_view s) {
  return s.find("\xC2\x85") != std::string_view::npos || s.find("\xE2\x80\xA8") != std::string_view::npos ||
         s.find("\xE2\x80\xA9") != std::string_view::npos;
}

void emit_string(YAML::Emitter& out, const std::string& s) {
  if (holds_unicode_line_break(s)) {
    // Escaped inside double quotes; the other strings keep their characters.
    out << YAML::EscapeNonAscii << YAML::DoubleQuoted << s << YAML::EmitNonAscii;
    return;
  }
  if (yaml_string_needs_quotes(s)) out << YAML::DoubleQuoted;
  out << s;
}

void emit(YAML::Emitter& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      out << YAML::Null;
      return;
    case json::value_t::boolean:
      out << (v.get<bool>() ? "true" : "false");
      return;
    case json::value_t::number_integer:
      out << std::to_string(v.get<std::int64_t>());
      return;
    case json::value_t::number_unsigned:
      out << std::to_string(v.get<std::uint64_t>());
      return;
    case json::value_t::number_float:
      out << yaml_float(v.get<double>());
      return;
    case json::value_t::string: {
      emit_string(out, v.get_ref<const std::string&>());
      return;
    }
    case json::value_t::array:
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      out << YAML::BeginSeq;
      for (const json& item : v) emit(out, item);
      out << YAML::EndSeq;
      return;
    case json::value_t::object:
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      out << YAML::BeginMap;
      for (const auto& [key, item] : v.items()) {
        out << YAML::Key;
        emit_string(out, key);
        out << YAML::Value;
        emit(out, item);
      }
      out << YAML::EndMap;
      return;
    case json::value_t::binary:
    case json::value_t::discarded:
      out << YAML::Null;
      return;
  }
}

}  // namespace

bool yaml_string_needs_quotes(std::string_view s) {
  if (holds_unicode_line_break(s)) return true;
  if (is_core_null(s) || core_bool(s) || core_int(s) || core_float(s)) return true;
  // YAML 1.1 (read by many tools) has more booleans.
  if (one_of(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF", "=",
                 "<<"})) {
    return true;
  }
  // Anything number-like: 1.1 integers and floats with "_", sexagesimal
  // "12:30", binary, leading zeros, inf/nan in any case.
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (!body.empty() && (is_digit(body[0]) || body[0] == '.') && all_of_chars(body, "0123456789abcdefABCDEFxXoO_.:+-")) {
    return true;
  }
  if (!body.empty() && body[0] == '.' && all_of_chars(body.substr(1), "infINFaN")) return true;
  // Timestamps begin with a date: YYYY-M-D.
  if (s.size() >= 8 && all_of_chars(s.substr(0, 4), "0123456789") && s[4] == '-') {
    std::size_t i = 5;
    std::size_t month = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++month;
    if (month >= 1 && month <= 2 && i < s.size() && s[i] == '-' && i + 1 < s.size() && is_digit(s[i + 1])) return true;
  }
  return false;
}

Result<json> parse_yaml_document(std::string_view text) {
  try {
    std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
    if (docs.size() != 1) {
      return make_error("expected exactly one YAML document, found " + std::to_string(docs.size()));
    }
    Converter converter;
    return converter.convert(docs.front(), 0);
  } catch (const YAML::Exception& e) {
    return make_error(e.what());
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

Result<std::string> render_yaml(const json& value) {
  try {
    YAML::Emitter out;
    emit(out, value);
    if (!out.good()) return make_error(out.GetLastError());
    std::string text(out.c_str(), out.size());
    if (text.empty() || text.back() != '\n') text += '\n';
    return text;
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

}  // namespace velmora::agents
