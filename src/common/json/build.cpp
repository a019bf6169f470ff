#include "common/json/build.h"

#include <string>
#include <tuple>
#include <utility>

#include "common/json/lexer.h"

namespace velmora::translation::detail {
namespace {

using json::lex::Cursor;
using json::lex::Fault;
using json::lex::StringToken;

// Each value is made in its slot from what it holds: a string from its text
// (an escaped one is decoded into it), a container with its kind, then filled
// in place. No temporary value is moved in and destroyed per value.
class Builder {
 public:
  explicit Builder(std::string_view text) : in_{text.data(), text.data() + text.size()} {}

  bool document(Json& out) {
    if (!skip_byte_order_mark(in_)) return false;
    in_.skip_ws();
    if (!value([&](auto&& v) -> Json& { return out = Json(std::forward<decltype(v)>(v)); }, 0)) return false;
    in_.skip_ws();
    return in_.p == in_.end;
  }

 private:
  // Reads the value at the cursor; `place(v)` makes its slot holding Json(v).
  template <class Place>
  bool value(Place&& place, std::size_t depth) {
    if (in_.p >= in_.end) return false;
    switch (*in_.p) {
      case '{':
        return object(place(Json::value_t::object).template get_ref<Json::object_t&>(), depth + 1);
      case '[':
        return array(place(Json::value_t::array).template get_ref<Json::array_t&>(), depth + 1);
      case '"': {
        StringToken token;
        if (in_.string(token) != Fault::none) return false;
        if (token.escaped) {
          json::lex::append_unescaped(place(Json::value_t::string).template get_ref<std::string&>(), token.raw);
        } else {
          place(token.raw);
        }
        return true;
      }
      case 't':
        if (in_.literal("true") != Fault::none) return false;
        place(true);
        return true;
      case 'f':
        if (in_.literal("false") != Fault::none) return false;
        place(false);
        return true;
      case 'n':
        if (in_.literal("null") != Fault::none) return false;
        place(nullptr);
        return true;
      default:
        return number(place);
    }
  }

  template <class Place>
  bool number(Place& place) {
    if (!in_.at('-') && !(in_.p < in_.end && json::lex::is_digit(*in_.p))) return false;
    json::Number n;
    if (in_.number(n) != Fault::none) return false;
    switch (n.type) {
      case json::Number::Type::positive:
        place(n.u);
        break;
      case json::Number::Type::negative:
        place(n.i);
        break;
      case json::Number::Type::floating:
        place(n.f);
        break;
    }
    return true;
  }

  bool object(Json::object_t& members, std::size_t depth) {
    if (depth > kMaxJsonNesting) return false;
    ++in_.p;
    in_.skip_ws();
    if (in_.at('}')) {
      ++in_.p;
      return true;
    }
    for (;;) {
      in_.skip_ws();
      if (!in_.at('"')) return false;
      StringToken key_token;
      if (in_.string(key_token) != Fault::none) return false;
      in_.skip_ws();
      if (!in_.at(':')) return false;
      ++in_.p;
      in_.skip_ws();
      const std::string_view key = json::lex::unescaped(key_token, key_scratch_);
      // The key is built in its node. A hint at the end costs one comparison
      // when the keys come in order and a plain search otherwise. A repeated
      // key keeps its first place and takes the later value.
      auto place = [&](auto&& v) -> Json& {
        const std::size_t before = members.size();
        Json& slot = members
                         .emplace_hint(members.end(), std::piecewise_construct, std::forward_as_tuple(key),
                                       std::forward_as_tuple(v))
                         ->second;
        if (members.size() == before) slot = Json(std::forward<decltype(v)>(v));
        return slot;
      };
      if (!value(place, depth)) return false;
      in_.skip_ws();
      if (in_.at(',')) {
        ++in_.p;
        continue;
      }
      if (in_.at('}')) {
        ++in_.p;
        return true;
      }
      return false;
    }
  }

  bool array(Json::array_t& elements, std::size_t depth) {
    if (depth > kMaxJsonNesting) return false;
    ++in_.p;
    in_.skip_ws();
    if (in_.at(']')) {
      ++in_.p;
      return true;
    }
    // Most arrays of a request hold a few elements: room for them at once
    // rather than growing through one, two and four.
    elements.reserve(4);
    auto place = [&](auto&& v) -> Json& { return elements.emplace_back(std::forward<decltype(v)>(v)); };
    for (;;) {
      in_.skip_ws();
      if (!value(place, depth)) return false;
      in_.skip_ws();
      if (in_.at(',')) {
        ++in_.p;
        continue;
      }
      if (in_.at(']')) {
        ++in_.p;
        return true;
      }
      return false;
    }
  }

  Cursor in_;
  // An escaped key decoded, reused: it is read until its node is made, after
  // its value's first token.
  std::string key_scratch_;
};

}  // namespace

bool skip_byte_order_mark(Cursor& in) {
  if (in.p >= in.end || static_cast<unsigned char>(*in.p) != 0xEF) return true;
  if (in.end - in.p < 3 || static_cast<unsigned char>(in.p[1]) != 0xBB || static_cast<unsigned char>(in.p[2]) != 0xBF) {
    return false;
  }
  in.p += 3;
  return true;
}

std::optional<Json> build_json_document(std::string_view text) {
  std::optional<Json> out(std::in_place);
  if (!Builder(text).document(*out)) return std::nullopt;
  return out;
}

}  // namespace velmora::translation::detail
