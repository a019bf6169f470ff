#include "agents/formats/yaml_value.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "agents/formats/number_text.h"
#include "common/json/reader.h"
#include "common/json/value_equal.h"
#include "common/json/writer.h"
#include "common/text.h"
#include "common/utf8.h"

namespace velmora::agents {

namespace {

using nlohmann::json;

// What one document may cost. Agents' files are a few kilobytes; aliases can
// make a small text expand to an enormous value, so nodes and text are
// counted as built, each alias's copy included.
constexpr std::size_t kMaxTextBytes = 1u << 20;
constexpr std::size_t kMaxNodes = 200'000;
constexpr std::size_t kMaxBuiltBytes = 16u << 20;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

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

// A document's plain scalars by place, and the mapping keys written plain: the
// forms render_yaml keeps for values it writes unchanged. A place is the path
// of keys and indexes from the root, each step length-prefixed.
struct PlainForms {
  std::unordered_map<std::string, std::pair<std::string, json>> scalars;  // text as written, value read
  std::unordered_map<std::string, bool> keys;                             // the key's place: written plain
};

void append_key(std::string& place, std::string_view key) {
  place += 'k';
  place += std::to_string(key.size());
  place += ':';
  place += key;
}

void append_index(std::string& place, std::size_t index) {
  place += 'i';
  place += std::to_string(index);
  place += ';';
}

// yaml-cpp decodes the escapes \N and \_ to the lone bytes 0x85 and 0xA0,
// not to the UTF-8 of U+0085 and U+00A0; written back raw, they would make the
// file no UTF-8. From a UTF-8 text such a byte, where no character starts, is
// one of them. Null when the scalar holds none.
std::optional<std::string> with_escapes_as_utf8(const std::string& text) {
  if (text.find_first_of("\x85\xA0") == std::string::npos) return std::nullopt;
  std::string out;
  bool repaired = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t length = decode_utf8_char(text, i, cp);
    const auto byte = static_cast<unsigned char>(text[i]);
    if (length == 0 && (byte == 0x85 || byte == 0xA0)) {
      append_utf8(out, byte);
      repaired = true;
      ++i;
    } else {
      const std::size_t n = length == 0 ? 1 : length;
      out.append(text, i, n);
      i += n;
    }
  }
  if (!repaired) return std::nullopt;
  return out;
}

// Thrown from the event handler to stop the parser; never leaves this file.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct SecondDocument {};

std::string at_mark(const YAML::Mark& mark) {
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

// Builds the JSON value from the parser's events under fixed budgets, so that
// aliases (each a full copy in the JSON value) cannot make a small text cost
// more than a bounded amount of time and memory. An alias to a node that is
// still open (a cycle) has no JSON form and is refused.
class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(PlainForms* forms) : forms_(forms) {}

  bool has_root() const { return has_root_; }
  json take_root() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    charge(mark, 1, 0);
    if (expecting_key()) {
      take_key("null", /*plain=*/true, anchor, json(nullptr));
      return;
    }
    add_leaf(json(nullptr), anchor, "null", 0);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& read) override {
    const std::optional<std::string> repaired = with_escapes_as_utf8(read);
    const std::string& text = repaired ? *repaired : read;
    charge(mark, 1, text.size());
    json value = resolve_tagged(tag, text);
    const bool plain = tag == "?";
    if (expecting_key()) {
      take_key(text, plain, anchor, std::move(value));
      return;
    }
    if (forms_ != nullptr && plain) forms_->scalars[child_place()] = {text, value};
    add_leaf(std::move(value), anchor, text, text.size());
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (anchor == 0 || anchor > anchors_.size() || !anchors_[anchor - 1].complete) {
      throw Refused("recursive alias" + at_mark(mark));
    }
    const Anchored& target = anchors_[anchor - 1];
    charge(mark, target.nodes, target.bytes);
    if (expecting_key()) {
      if (!target.key_text) throw Refused("mapping key is not a scalar" + at_mark(mark));
      take_key(*target.key_text, false, 0, json());
      return;
    }
    add(json(target.value));
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, json::array(), anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, json::object(), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    json value;  // array or object
    std::string place;
    YAML::anchor_t anchor = 0;
    std::size_t nodes_before = 0;  // totals when it opened, for its anchor's cost
    std::size_t bytes_before = 0;
    std::optional<std::string> key;  // a mapping's key waiting for its value
  };
  struct Anchored {
    bool complete = false;
    json value;
    std::optional<std::string> key_text;  // scalars: the text, as a key
    std::size_t nodes = 0;
    std::size_t bytes = 0;
  };

  // Every node built counts, copies made for aliases included.
  void charge(const YAML::Mark& mark, std::size_t nodes, std::size_t bytes) {
    if (nodes > kMaxNodes - nodes_) throw Refused("YAML document has too many nodes");
    if (bytes > kMaxBuiltBytes - bytes_) throw Refused("YAML document expands to too much text" + at_mark(mark));
    nodes_ += nodes;
    bytes_ += bytes;
  }

  bool expecting_key() const { return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().key; }

  std::string child_place() const {
    if (stack_.empty()) return {};
    const Frame& parent = stack_.back();
    std::string place = parent.place;
    if (parent.value.is_object()) {
      append_key(place, *parent.key);
    } else {
      append_index(place, parent.value.size());
    }
    return place;
  }

  void take_key(const std::string& name, bool plain, YAML::anchor_t anchor, json value) {
    stack_.back().key = name;
    if (forms_ != nullptr) forms_->keys.emplace(child_place(), plain);
    if (anchor != 0) remember(anchor, std::move(value), name, 1, name.size());
  }

  void remember(YAML::anchor_t anchor, json value, std::optional<std::string> key_text, std::size_t nodes,
                std::size_t bytes) {
    if (anchors_.size() < anchor) anchors_.resize(anchor);
    anchors_[anchor - 1] = {true, std::move(value), std::move(key_text), nodes, bytes};
  }

  void add_leaf(json value, YAML::anchor_t anchor, const std::string& text, std::size_t bytes) {
    if (anchor != 0) remember(anchor, value, text, 1, bytes);
    add(std::move(value));
  }

  void add(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      has_root_ = true;
      return;
    }
    Frame& parent = stack_.back();
    if (parent.value.is_object()) {
      parent.value[*parent.key] = std::move(value);  // a repeated key: the later value wins
      parent.key.reset();
    } else {
      parent.value.push_back(std::move(value));
    }
  }

  void open(const YAML::Mark& mark, json empty, YAML::anchor_t anchor) {
    if (expecting_key()) throw Refused("mapping key is not a scalar" + at_mark(mark));
    if (stack_.size() >= velmora::json::kMaxDepth) throw Refused("recursion limit exceeded");
    charge(mark, 1, 0);
    if (anchor != 0) {
      if (anchors_.size() < anchor) anchors_.resize(anchor);
      anchors_[anchor - 1] = {};  // open until its end: an alias to it now is a cycle
    }
    std::string place = child_place();
    stack_.push_back({std::move(empty), std::move(place), anchor, nodes_, bytes_, std::nullopt});
  }

  void close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.anchor != 0) {
      // The copy kept for later aliases costs as much as the node itself.
      const std::size_t nodes = nodes_ - frame.nodes_before + 1;
      const std::size_t bytes = bytes_ - frame.bytes_before;
      charge(YAML::Mark(), nodes, bytes);
      remember(frame.anchor, frame.value, std::nullopt, nodes, bytes);
    }
    add(std::move(frame.value));
  }

  PlainForms* forms_;
  std::vector<Frame> stack_;
  std::vector<Anchored> anchors_;  // by anchor number, from 1
  json root_;
  bool has_root_ = false;
  std::size_t nodes_ = 0;
  std::size_t bytes_ = 0;
};

// Stops at the second document's start: one is all the caller reads.
class SecondDocumentProbe final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override { throw SecondDocument(); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// The text as the parser is to see it: every line break (CR LF, or CR alone)
// a line feed, as YAML reads them, and a UTF-8 byte order mark in front, so
// that the parser never guesses UTF-16 or UTF-32 from NUL bytes: agents' files
// are UTF-8, and NUL is no character of a YAML text.
Result<std::string> parser_input(std::string_view text) {
  if (text.size() > kMaxTextBytes) {
    return make_error("YAML text is longer than " + std::to_string(kMaxTextBytes) + " bytes");
  }
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return make_error("NUL character at byte " + std::to_string(nul));
  }
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::string input;
  input.reserve(text.size() + kBom.size());
  if (!text.starts_with(kBom)) input += kBom;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      input += text[i];
    } else if (i + 1 == text.size() || text[i + 1] != '\n') {
      input += '\n';
    }
  }
  return input;
}

// One document into JSON, recording the plain forms when `forms` is given.
Result<json> read_document(std::string_view text, PlainForms* forms) {
  ASSIGN_OR_RETURN(std::string input, parser_input(text));
  try {
    std::istringstream stream(input);
    YAML::Parser parser(stream);
    Builder builder(forms);
    if (!parser.HandleNextDocument(builder) || !builder.has_root()) {
      return make_error("expected exactly one YAML document, found 0");
    }
    try {
      SecondDocumentProbe probe;
      if (parser.HandleNextDocument(probe)) throw SecondDocument();
    } catch (const SecondDocument&) {
      return make_error("expected exactly one YAML document, found more than one");
    }
    return builder.take_root();
  } catch (const YAML::Exception& e) {
    return make_error(e.what());
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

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

// The forms of the texts a rendering follows, first text first.
class KeptForms {
 public:
  explicit KeptForms(std::initializer_list<std::string_view> sources) {
    for (std::string_view text : sources) {
      PlainForms forms;
      if (!is_blank(text) && read_document(text, &forms).ok()) forms_.push_back(std::move(forms));
    }
  }

  bool empty() const { return forms_.empty(); }

  // What a source that has a plain scalar of this value at `place` wrote.
  const std::string* plain_text(const std::string& place, const json& value) const {
    for (const PlainForms& forms : forms_) {
      auto it = forms.scalars.find(place);
      if (it != forms.scalars.end() && velmora::json::json_values_equal(it->second.second, value)) {
        return &it->second.first;
      }
    }
    return nullptr;
  }

  // Whether the first source with a key at `place` wrote it plain.
  bool key_was_plain(const std::string& place) const {
    for (const PlainForms& forms : forms_) {
      auto it = forms.keys.find(place);
      if (it != forms.keys.end()) return it->second;
    }
    return false;
  }

 private:
  std::vector<PlainForms> forms_;
};

// A key as written: `plain` when its source wrote it plain.
void emit_key(YAML::Emitter& out, const std::string& key, bool plain) {
  if (!plain) {
    emit_string(out, key);
  } else if (key == "null") {
    out << YAML::Null;  // a plain key read as "null" was a null ("~", "null" or nothing)
  } else {
    out << key;
  }
}

// Whether the key can be written as an implicit key, the "key: value" form:
// YAML allows one only on a single line and within 1,024 characters (yaml-cpp
// counts bytes, PyYAML characters). Longer keys take the explicit form, "? key"
// then ": value" on a line of its own. No key of up to 128 bytes writes
// longer: an escape is at most six characters for a byte.
bool fits_implicit_key(const std::string& key, bool plain) {
  constexpr std::size_t kMaxImplicitKey = 1024;
  if (key.size() <= 128) return true;
  YAML::Emitter alone;
  emit_key(alone, key, plain);
  const std::string_view written(alone.c_str(), alone.size());
  return written.size() <= kMaxImplicitKey && written.find('\n') == std::string_view::npos;
}

class Writer {
 public:
  explicit Writer(const KeptForms* kept) : kept_(kept) {}

  void emit(YAML::Emitter& out, const json& v, std::string& place) {
    if (v.is_primitive() && kept_ != nullptr) {
      if (const std::string* text = kept_->plain_text(place, v)) {
        out << *text;
        return;
      }
    }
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
      case json::value_t::string:
        emit_string(out, v.get_ref<const std::string&>());
        return;
      case json::value_t::array: {
        if (v.empty()) {
          out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
          return;
        }
        out << YAML::BeginSeq;
        const std::size_t length = place.size();
        for (std::size_t i = 0; i < v.size(); ++i) {
          append_index(place, i);
          emit(out, v[i], place);
          place.resize(length);
        }
        out << YAML::EndSeq;
        return;
      }
      case json::value_t::object: {
        if (v.empty()) {
          out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
          return;
        }
        out << YAML::BeginMap;
        const std::size_t length = place.size();
        for (const auto& [key, item] : v.items()) {
          append_key(place, key);
          const bool plain = kept_ != nullptr && kept_->key_was_plain(place) && key.find('\r') == std::string::npos;
          out << YAML::Key;
          if (!fits_implicit_key(key, plain)) out << YAML::LongKey;
          emit_key(out, key, plain);
          out << YAML::Value;
          emit(out, item, place);
          place.resize(length);
        }
        out << YAML::EndMap;
        return;
      }
      case json::value_t::binary:
      case json::value_t::discarded:
        out << YAML::Null;
        return;
    }
  }

 private:
  const KeptForms* kept_;
};

Result<std::string> render_with(const json& value, const KeptForms* kept) {
  try {
    YAML::Emitter out;
    std::string place;
    Writer(kept).emit(out, value, place);
    if (!out.good()) return make_error(out.GetLastError());
    std::string text(out.c_str(), out.size());
    if (text.empty() || text.back() != '\n') text += '\n';
    return text;
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

}  // namespace

bool yaml_string_needs_quotes(std::string_view s) {
  // A carriage return is a line break to a reader: only an escape keeps it.
  if (holds_unicode_line_break(s) || s.find('\r') != std::string_view::npos) return true;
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
  return read_document(text, nullptr);
}

Result<std::string> render_yaml(const json& value, std::initializer_list<std::string_view> sources) {
  if (sources.size() > 0) {
    const KeptForms kept(sources);
    if (!kept.empty()) {
      // A kept form that the emitter could not write plain would change a
      // value; then the document is written without any.
      Result<std::string> text = render_with(value, &kept);
      if (text.ok()) {
        Result<json> back = read_document(*text, nullptr);
        if (back.ok() && velmora::json::json_values_equal(*back, value)) return text;
      }
    }
  }
  return render_with(value, nullptr);
}

}  // namespace velmora::agents
