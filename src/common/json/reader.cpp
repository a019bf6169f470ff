/*
 * Reads JSON values through one pull interface with two sources: TextSource walks raw text with
 * the lexer's cursor, and ValueSource walks an already built nlohmann::json value. The typed reads
 * peek at the kind of the next value, read it, and have the source word any mismatch, which lets
 * TextSource add a line and column. A container is opened with begin_array or begin_object and
 * stepped with next_element or next_key until they report its end, and the caller reads or skips
 * one value after each step. Both sources keep their open containers on an explicit stack limited
 * to kMaxDepth, so walking nested input does not recurse.
 */
#include "common/json/reader.h"

#include <limits>

#include "common/json/writer.h"

namespace velmora::json {

namespace {

// How a found string is shown in an invalid-type message: double-quoted with
// quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char* digits = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += digits[c >> 4];
          out += digits[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string describe_number(const Number& n) {
  switch (n.type) {
    case Number::Type::positive:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Type::negative:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Type::floating:
      return "floating point `" + format_f64(n.f) + "`";
  }
  return {};
}

// For an integer whose value does not fit the target. A float met where an integer is due is
// worded as an invalid type instead.
Error invalid_value(Source& s, const Number& n, std::string_view expected) {
  return s.error("invalid value: " + describe_number(n) + ", expected " + std::string(expected));
}

// A value that is not a number is still unread when invalid_type describes it, but a number has
// been consumed before its range is judged, so in text the error is placed just past it. For a u8,
// 255 is accepted and 256 refused. On failure `out` keeps its old value.
template <class U>
Status read_unsigned(Source& s, U& out, std::string_view name) {
  ASSIGN_OR_RETURN(Kind k, s.peek());
  if (k != Kind::number) return invalid_type(s, name);
  ASSIGN_OR_RETURN(Number n, s.read_number());
  switch (n.type) {
    case Number::Type::positive:
      if (n.u > std::numeric_limits<U>::max()) return invalid_value(s, n, name);
      out = static_cast<U>(n.u);
      return ok_status();
    case Number::Type::negative:
      // The token -0 arrives as negative with i == 0, the one negative reading an unsigned target
      // can hold.
      if (n.i == 0) {
        out = 0;
        return ok_status();
      }
      return invalid_value(s, n, name);
    case Number::Type::floating:
      return s.error("invalid type: " + describe_number(n) + ", expected " + std::string(name));
  }
  return ok_status();
}

const char* fault_text(lex::Fault f) {
  switch (f) {
    case lex::Fault::none:
      break;
    case lex::Fault::eof_value:
      return "EOF while parsing a value";
    case lex::Fault::eof_string:
      return "EOF while parsing a string";
    case lex::Fault::control_character:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case lex::Fault::invalid_utf8:
      return "invalid unicode code point";
    case lex::Fault::invalid_escape:
      return "invalid escape";
    case lex::Fault::lone_surrogate:
      return "lone leading surrogate in hex escape";
    case lex::Fault::unpaired_surrogate:
      return "unexpected end of hex escape";
    case lex::Fault::invalid_number:
      return "invalid number";
    case lex::Fault::number_out_of_range:
      return "number out of range";
    case lex::Fault::expected_ident:
      return "expected ident";
  }
  return "";
}

}  // namespace

// --- TextSource -------------------------------------------------------------

lex::Cursor TextSource::cursor() const {
  // The cursor is a copy, so reading with it moves nothing in the source until advance() takes its
  // position back.
  return lex::Cursor{text_.data() + pos_, text_.data() + text_.size()};
}

namespace {

// Kept out of line so that the reads' common path stays small.
[[gnu::noinline]] Error fault_error(const TextSource& s, lex::Fault f) {
  return s.error(fault_text(f));
}

}  // namespace

// Stores the position before building the error, because error() derives line and column from
// pos_. Callers pass the cursor and the result of reading with it in one call, as in advance(c,
// c.number(n)); this works in whichever order the arguments are evaluated only because `c` is
// taken by reference and so shows the moved position.
Status TextSource::advance(const lex::Cursor& c, lex::Fault f) {
  pos_ = static_cast<std::size_t>(c.p - text_.data());
  if (f != lex::Fault::none) [[unlikely]]
    return fault_error(*this, f);
  return ok_status();
}

void TextSource::skip_ws() {
  while (pos_ < text_.size() && lex::is_ws(text_[pos_])) ++pos_;
}

Error TextSource::error(std::string message) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  std::size_t end = std::min(pos_, text_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  message += " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
  return make_error(std::move(message));
}

Error TextSource::extra_elements_error(std::size_t) {
  return error("trailing characters");
}

// Judges by the first byte alone, so a misspelt literal or a bad number is found only by the read
// that follows. On success only whitespace is consumed, and peeking again gives the same kind.
Result<Kind> TextSource::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return error("EOF while parsing a value");
  switch (text_[pos_]) {
    case 'n':
      return Kind::null;
    case 't':
    case 'f':
      return Kind::boolean;
    case '"':
      return Kind::string;
    case '[':
      return Kind::array;
    case '{':
      return Kind::object;
    default:
      if (text_[pos_] == '-' || lex::is_digit(text_[pos_])) return Kind::number;
      // Stepping over the offending byte makes the column count it: a bad first byte is reported
      // at column 1, not 0. The other syntax errors below that step first do so for the same
      // effect.
      ++pos_;
      return error("expected value");
  }
}

Status TextSource::expect_word(std::string_view word) {
  lex::Cursor c = cursor();
  return advance(c, c.literal(word));
}

Status TextSource::read_null() {
  skip_ws();
  return expect_word("null");
}

Result<bool> TextSource::read_bool() {
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == 't') {
    RETURN_IF_ERROR(expect_word("true"));
    return true;
  }
  // Whatever does not start with 't' is tried as "false", so the end of the text or a wrong byte
  // gets its fault from the literal check.
  RETURN_IF_ERROR(expect_word("false"));
  return false;
}

Result<Number> TextSource::read_number() {
  skip_ws();
  lex::Cursor c = cursor();
  Number n;
  RETURN_IF_ERROR(advance(c, c.number(n)));
  return n;
}

// Appends to `out` without clearing it. The bytes are copied because the token only views text_,
// and decoding waits until the whole string has passed the lexer's checks, which append_unescaped
// relies on.
Status TextSource::parse_string_into(std::string& out) {
  // requires: text_[pos_] == '"'
  lex::Cursor c = cursor();
  lex::StringToken token;
  RETURN_IF_ERROR(advance(c, c.string(token)));
  if (token.escaped) {
    lex::append_unescaped(out, token.raw);
  } else {
    out.append(token.raw);
  }
  return ok_status();
}

Result<std::string> TextSource::read_string() {
  skip_ws();
  std::string out;
  if (pos_ >= text_.size()) return error("EOF while parsing a value");
  if (text_[pos_] != '"') return error("expected `\"`");
  RETURN_IF_ERROR(parse_string_into(out));
  return out;
}

// Expects pos_ at the opening bracket. The limit is tested before that bracket is consumed: 128
// containers may be open at once, and the 129th is refused with the position still on its bracket.
// The new frame starts with `first` set so that no comma is demanded before its first item.
Status TextSource::push(bool array) {
  if (stack_.size() >= kMaxDepth) return error("recursion limit exceeded");
  stack_.push_back(Frame{array, true});
  ++pos_;
  return ok_status();
}

Status TextSource::begin_array() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '[') return error("expected `[`");
  return push(true);
}

Status TextSource::begin_object() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '{') return error("expected `{`");
  return push(false);
}

// Returns true with the position at the next element, or false once the closing bracket is
// consumed and the frame popped. For [1,2] the calls give true, true, false, provided the caller
// reads or skips each element in between. `f` refers into stack_ and is dead after the pop.
Result<bool> TextSource::next_element() {
  // requires: the top frame is an array
  Frame& f = stack_.back();
  skip_ws();
  if (pos_ >= text_.size()) return error("EOF while parsing a list");
  if (text_[pos_] == ']') {
    ++pos_;
    stack_.pop_back();
    return false;
  }
  // Nothing is checked about the first element here: in [,1] this returns true, and the following
  // peek() refuses the comma as "expected value".
  if (f.first) {
    f.first = false;
    return true;
  }
  if (text_[pos_] != ',') {
    ++pos_;
    return error("expected `,` or `]`");
  }
  ++pos_;
  skip_ws();
  if (pos_ >= text_.size()) return error("EOF while parsing a value");
  // A closing bracket is accepted only before a comma, so [1,] is refused here and not left to the
  // next value read.
  if (text_[pos_] == ']') {
    ++pos_;
    return error("trailing comma");
  }
  return true;
}

// Returns the decoded key with the position just past its colon, or an empty optional once the
// closing brace is consumed and the frame popped. The key "" is a present optional holding an
// empty string, so callers must test the optional and not the string. Repeated keys are passed on
// as they come.
Result<std::optional<std::string>> TextSource::next_key() {
  // requires: the top frame is an object
  Frame& f = stack_.back();
  skip_ws();
  if (pos_ >= text_.size()) return error("EOF while parsing an object");
  if (text_[pos_] == '}') {
    ++pos_;
    stack_.pop_back();
    return std::optional<std::string>();
  }
  if (!f.first) {
    if (text_[pos_] != ',') {
      ++pos_;
      return error("expected `,` or `}`");
    }
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return error("EOF while parsing a value");
    if (text_[pos_] == '}') {
      ++pos_;
      return error("trailing comma");
    }
  }
  f.first = false;
  if (text_[pos_] != '"') {
    ++pos_;
    return error("key must be a string");
  }
  std::string key;
  RETURN_IF_ERROR(parse_string_into(key));
  skip_ws();
  if (pos_ >= text_.size()) return error("EOF while parsing an object");
  if (text_[pos_] != ':') {
    ++pos_;
    return error("expected `:`");
  }
  // Whether a value follows the colon is left to the next read: {"a":} gets its error from peek().
  ++pos_;
  return std::optional<std::string>(std::move(key));
}

// Skips without recursion: `base` is the number of containers open before the value, and the value
// is over once the stack is back at that size. For [1,[2]] from an empty stack the depth goes 1,
// 2, 1, 0. Every token inside is still read and checked, so malformed text is refused even in a
// value nobody wants, and its nesting counts towards the limit.
Status TextSource::skip_value() {
  const std::size_t base = stack_.size();
  for (;;) {
    ASSIGN_OR_RETURN(Kind k, peek());
    switch (k) {
      case Kind::null:
        RETURN_IF_ERROR(read_null());
        break;
      case Kind::boolean:
        RETURN_IF_ERROR(read_bool());
        break;
      case Kind::number:
        RETURN_IF_ERROR(read_number());
        break;
      case Kind::string:
        RETURN_IF_ERROR(read_string());
        break;
      case Kind::array:
        RETURN_IF_ERROR(begin_array());
        break;
      case Kind::object:
        RETURN_IF_ERROR(begin_object());
        break;
    }
    // Advance to the next value inside the skipped one, or finish.
    for (;;) {
      if (stack_.size() == base) return ok_status();
      if (stack_.back().array) {
        ASSIGN_OR_RETURN(bool more, next_element());
        if (more) break;
      } else {
        ASSIGN_OR_RETURN(std::optional<std::string> key, next_key());
        if (key) break;
      }
    }
  }
}

// Meant for after the top-level value, since the value reads stop at its end and do not look
// further. Only whitespace may remain: in "1 2" the 2 is refused at column 3.
Status TextSource::finish() {
  skip_ws();
  if (pos_ < text_.size()) {
    ++pos_;
    return error("trailing characters");
  }
  return ok_status();
}

// --- ValueSource ------------------------------------------------------------

Error ValueSource::error(std::string message) const {
  return make_error(std::move(message));
}

// The top frame is taken to be the array in question, so the length shown is its full size and not
// the number of elements read so far. With no container open it is 0.
Error ValueSource::extra_elements_error(std::size_t) {
  const nlohmann::json* array = stack_.empty() ? nullptr : stack_.back().container;
  std::size_t total = array != nullptr ? array->size() : 0;
  return error("invalid length " + std::to_string(total) + ", expected fewer elements in array");
}

// Hands over the pending value and clears it, so one value can be read only once; the next must
// come from next_element or next_key. The reads below call this before checking the type, so a
// mismatch uses the value up as well.
Result<const nlohmann::json*> ValueSource::take() {
  if (pending_ == nullptr) return error("no value to read");
  const nlohmann::json* v = pending_;
  pending_ = nullptr;
  return v;
}

Result<Kind> ValueSource::peek() {
  if (pending_ == nullptr) return error("no value to read");
  // Each nlohmann type needs a kind, so discarded counts as null and binary as an array. Both are
  // still refused on reading, because is_null() and is_array() are false for them.
  switch (pending_->type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Kind::null;
    case nlohmann::json::value_t::boolean:
      return Kind::boolean;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return Kind::number;
    case nlohmann::json::value_t::string:
      return Kind::string;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary:
      return Kind::array;
    case nlohmann::json::value_t::object:
      return Kind::object;
  }
  return Kind::null;
}

Status ValueSource::read_null() {
  ASSIGN_OR_RETURN(const nlohmann::json* v, take());
  if (!v->is_null()) return error("expected null");
  return ok_status();
}

Result<bool> ValueSource::read_bool() {
  ASSIGN_OR_RETURN(const nlohmann::json* v, take());
  if (!v->is_boolean()) return error("expected a boolean");
  return v->get<bool>();
}

Result<Number> ValueSource::read_number() {
  ASSIGN_OR_RETURN(const nlohmann::json* v, take());
  Number n;
  // The unsigned test must come first: is_number_integer() is true for unsigned values too, and
  // those from 2^63 up do not fit the int64_t used in that branch.
  if (v->is_number_unsigned()) {
    n.type = Number::Type::positive;
    n.u = v->get<std::uint64_t>();
  } else if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    // A signed value may still be zero or more, and goes out as positive so that both sources
    // describe the same number alike.
    if (i >= 0) {
      n.type = Number::Type::positive;
      n.u = static_cast<std::uint64_t>(i);
    } else {
      n.type = Number::Type::negative;
      n.i = i;
    }
  } else if (v->is_number_float()) {
    n.type = Number::Type::floating;
    n.f = v->get<double>();
  } else {
    return error("expected a number");
  }
  return n;
}

Result<std::string> ValueSource::read_string() {
  ASSIGN_OR_RETURN(const nlohmann::json* v, take());
  if (!v->is_string()) return error("expected a string");
  return v->get<std::string>();
}

Status ValueSource::begin_array() {
  ASSIGN_OR_RETURN(const nlohmann::json* v, take());
  if (!v->is_array()) return error("expected an array");
  if (stack_.size() >= kMaxDepth) return error("recursion limit exceeded");
  // The frame points into the caller's value and holds an iterator over it, so that value must
  // stay alive and unchanged until the container has been walked to its end.
  stack_.push_back(Frame{v, v->cbegin()});
  return ok_status();
}

Result<bool> ValueSource::next_element() {
  Frame& f = stack_.back();
  if (f.it == f.container->cend()) {
    stack_.pop_back();
    return false;
  }
  // The iterator moves on at once, so an element the caller leaves unread is simply replaced at
  // the next call, where TextSource would stumble over its text.
  pending_ = &*f.it;
  ++f.it;
  return true;
}

Status ValueSource::begin_object() {
  ASSIGN_OR_RETURN(const nlohmann::json* v, take());
  if (!v->is_object()) return error("expected an object");
  if (stack_.size() >= kMaxDepth) return error("recursion limit exceeded");
  stack_.push_back(Frame{v, v->cbegin()});
  return ok_status();
}

// Keys come in the order nlohmann::json stores them, which is ascending, not in the order of a
// text the value was read from. The key and the pointer to its value must both be taken before the
// iterator moves.
Result<std::optional<std::string>> ValueSource::next_key() {
  Frame& f = stack_.back();
  if (f.it == f.container->cend()) {
    stack_.pop_back();
    return std::optional<std::string>();
  }
  pending_ = &f.it.value();
  std::string key = f.it.key();
  ++f.it;
  return std::optional<std::string>(std::move(key));
}

// Dropping the pointer skips the whole subtree, as none of its containers has been opened.
Status ValueSource::skip_value() {
  ASSIGN_OR_RETURN(const nlohmann::json* v, take());
  (void)v;
  return ok_status();
}

// --- typed reads ------------------------------------------------------------

Error invalid_type(Source& s, std::string_view expected) {
  // Needs the value still unread, as peek() left it. A scalar is consumed to show its content, as
  // in "invalid type: boolean `true`, expected a string", while a container is named by its kind
  // and stays unopened. In text the position is therefore past a scalar but on a container's
  // bracket. If the scalar itself is malformed, the error from reading it is returned instead.
  std::string found;
  auto k = s.peek();
  if (!k.ok()) return std::move(k).error();
  switch (*k) {
    case Kind::null:
      if (auto r = s.read_null(); !r.ok()) return std::move(r).error();
      found = "null";
      break;
    case Kind::boolean: {
      auto b = s.read_bool();
      if (!b.ok()) return std::move(b).error();
      found = std::string("boolean `") + (*b ? "true" : "false") + "`";
      break;
    }
    case Kind::number: {
      auto n = s.read_number();
      if (!n.ok()) return std::move(n).error();
      found = describe_number(*n);
      break;
    }
    case Kind::string: {
      auto str = s.read_string();
      if (!str.ok()) return std::move(str).error();
      found = "string " + debug_quoted(*str);
      break;
    }
    case Kind::array:
      found = "sequence";
      break;
    case Kind::object:
      found = "map";
      break;
  }
  return s.error("invalid type: " + found + ", expected " + std::string(expected));
}

// The kind is checked before reading so that a mismatch names what was found; the refusal of
// read_string itself would not.
Status read_json(Source& s, std::string& out) {
  ASSIGN_OR_RETURN(Kind k, s.peek());
  if (k != Kind::string) return invalid_type(s, "a string");
  ASSIGN_OR_RETURN(out, s.read_string());
  return ok_status();
}

Status read_json(Source& s, bool& out) {
  ASSIGN_OR_RETURN(Kind k, s.peek());
  if (k != Kind::boolean) return invalid_type(s, "a boolean");
  ASSIGN_OR_RETURN(out, s.read_bool());
  return ok_status();
}

// In these overloads the name serves only the error messages; the accepted range comes from the
// type of `out`.
Status read_json(Source& s, std::uint8_t& out) {
  return read_unsigned(s, out, "u8");
}
Status read_json(Source& s, std::uint16_t& out) {
  return read_unsigned(s, out, "u16");
}
Status read_json(Source& s, std::uint32_t& out) {
  return read_unsigned(s, out, "u32");
}
Status read_json(Source& s, std::uint64_t& out) {
  return read_unsigned(s, out, "u64");
}

// Only the upper bound needs a test: 9223372036854775807 is accepted and one more refused.
// Negative tokens already fit, since the lexer turns integers below -2^63 into floats. A float is
// refused as the wrong type even when it is whole, such as 1.0.
Status read_json(Source& s, std::int64_t& out) {
  ASSIGN_OR_RETURN(Kind k, s.peek());
  if (k != Kind::number) return invalid_type(s, "i64");
  ASSIGN_OR_RETURN(Number n, s.read_number());
  switch (n.type) {
    case Number::Type::positive:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return invalid_value(s, n, "i64");
      out = static_cast<std::int64_t>(n.u);
      return ok_status();
    case Number::Type::negative:
      out = n.i;
      return ok_status();
    case Number::Type::floating:
      return s.error("invalid type: " + describe_number(n) + ", expected i64");
  }
  return ok_status();
}

// Integers are accepted as well, but one beyond 2^53 may be rounded to the nearest double.
Status read_json(Source& s, double& out) {
  ASSIGN_OR_RETURN(Kind k, s.peek());
  if (k != Kind::number) return invalid_type(s, "f64");
  ASSIGN_OR_RETURN(Number n, s.read_number());
  switch (n.type) {
    case Number::Type::positive:
      out = static_cast<double>(n.u);
      break;
    case Number::Type::negative:
      out = static_cast<double>(n.i);
      break;
    case Number::Type::floating:
      out = n.f;
      break;
  }
  return ok_status();
}

namespace {

// `k` must be the kind peek() just gave for the next value. Positive integers become unsigned JSON
// numbers and negative ones signed, so the full 64-bit range stays exact. The default is reached
// only for containers, which the caller opens itself.
Result<nlohmann::json> read_scalar(Source& s, Kind k) {
  switch (k) {
    case Kind::null:
      RETURN_IF_ERROR(s.read_null());
      return nlohmann::json(nullptr);
    case Kind::boolean: {
      ASSIGN_OR_RETURN(bool b, s.read_bool());
      return nlohmann::json(b);
    }
    case Kind::number: {
      ASSIGN_OR_RETURN(Number n, s.read_number());
      if (n.type == Number::Type::positive) return nlohmann::json(n.u);
      if (n.type == Number::Type::negative) return nlohmann::json(n.i);
      return nlohmann::json(n.f);
    }
    case Kind::string: {
      ASSIGN_OR_RETURN(std::string str, s.read_string());
      return nlohmann::json(std::move(str));
    }
    default:
      return make_error("not a scalar");
  }
}

}  // namespace

// Built without recursion: containers are held on an explicit stack.
Status read_json(Source& s, nlohmann::json& out) {
  // A container still being filled. It is owned here and moved into its parent only once closed,
  // so nothing has to point into a tree that is still growing.
  struct Open {
    nlohmann::json value;
    std::string key;  // key under which the value goes into its parent object
    bool array;
  };
  std::vector<Open> stack;
  std::string pending_key;
  // Puts a finished value into the innermost open container, or into `out` when none is open, and
  // returns true in that second case because the document is then complete. `out` is written
  // nowhere else, so an error midway leaves it untouched. The key is ignored when the parent is an
  // array.
  auto place = [&](nlohmann::json v, std::string key) -> bool {
    if (stack.empty()) {
      out = std::move(v);
      return true;
    }
    Open& top = stack.back();
    if (top.array) {
      top.value.push_back(std::move(v));
    } else {
      top.value[std::move(key)] = std::move(v);  // a repeated key keeps the last value
    }
    return false;
  };
  for (;;) {
    ASSIGN_OR_RETURN(Kind k, s.peek());
    // The key travels with its value: a scalar uses it at once, while a container keeps it in its
    // Open entry until it closes. It has meaning only directly inside an object.
    std::string key = std::move(pending_key);
    if (k == Kind::array || k == Kind::object) {
      if (k == Kind::array) {
        RETURN_IF_ERROR(s.begin_array());
        stack.push_back(Open{nlohmann::json::array(), std::move(key), true});
      } else {
        RETURN_IF_ERROR(s.begin_object());
        stack.push_back(Open{nlohmann::json::object(), std::move(key), false});
      }
    } else {
      ASSIGN_OR_RETURN(nlohmann::json v, read_scalar(s, k));
      if (place(std::move(v), std::move(key))) return ok_status();
    }
    // Find the next value to read, closing finished containers.
    for (;;) {
      // The stack cannot be empty here: either a container has just been pushed, or place()
      // returned false because one is open.
      Open& top = stack.back();
      if (top.array) {
        ASSIGN_OR_RETURN(bool more, s.next_element());
        if (more) break;
      } else {
        ASSIGN_OR_RETURN(std::optional<std::string> next, s.next_key());
        if (next) {
          pending_key = std::move(*next);
          break;
        }
      }
      // The entry must be popped before it is placed, or place() would see it as its own parent.
      // `top` is dead from here on. For {"a":[1]} the array closes first and goes into the object
      // under "a"; then the object closes, the stack is empty and it becomes `out`.
      Open done = std::move(stack.back());
      stack.pop_back();
      if (place(std::move(done.value), std::move(done.key))) return ok_status();
    }
  }
}

// Returns the index of the first name equal to the text, compared exactly and with case, so the
// order of `names` must match whatever the caller maps the index to.
Result<std::size_t> read_variant(Source& s, std::string_view enum_name, const std::vector<std::string_view>& names) {
  ASSIGN_OR_RETURN(Kind k, s.peek());
  if (k != Kind::string) return invalid_type(s, "enum " + std::string(enum_name));
  ASSIGN_OR_RETURN(std::string text, s.read_string());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  // The list is worded by its length: two names give "expected `a` or `b`", three give "expected
  // one of `a`, `b`, `c`", and an empty list replaces the whole message.
  std::string msg = "unknown variant `" + text + "`, expected ";
  if (names.empty()) {
    msg = "unknown variant `" + text + "`, there are no variants";
  } else if (names.size() == 1) {
    msg += "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    msg += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    msg += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) msg += ", ";
      msg += "`" + std::string(names[i]) + "`";
    }
  }
  return s.error(std::move(msg));
}

}  // namespace velmora::json
