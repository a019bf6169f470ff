/*
 * Parses JSON text into a Json tree in one recursive descent, reporting malformed text as false.
 * build_json_document starts a Builder, whose document() passes the byte-order mark and then calls
 * value(), which picks a reader by the next byte. Objects and arrays call value() again for their
 * contents, writing straight into the parent's storage. The readers share one cursor and leave it
 * just past what they read. A failure can leave the tree half filled, so build_json_document then
 * returns nullopt instead of it.
 */
#include "translation/request/json_build.h"

#include "common/json_lexer.h"

namespace velmora::translation::detail {
namespace {

using json::lex::Cursor;
using json::lex::Fault;
using json::lex::StringToken;

class Builder {
 public:
  explicit Builder(std::string_view text) : in_{text.data(), text.data() + text.size()} {}

  bool document(Json& out) {
    if (!skip_byte_order_mark(in_)) return false;
    in_.skip_ws();
    if (!value(out, 0)) return false;
    in_.skip_ws();
    // The library's reader takes a NUL byte for the end of its input.
    return in_.p == in_.end || *in_.p == '\0';
  }

 private:
  // Reads one value into `out`, replacing what it held (a repeated key's slot).
  bool value(Json& out, std::size_t depth) {
    if (in_.p >= in_.end) return false;
    switch (*in_.p) {
      case '{':
        // Depth counts the open containers: for "[[1]]" the outer array gets 1 and the inner 2.
        // The check against kMaxJsonNesting in object() and array() is what bounds the recursion.
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        out = true;
        return in_.literal("true") == Fault::none;
      case 'f':
        out = false;
        return in_.literal("false") == Fault::none;
      case 'n':
        out = nullptr;
        return in_.literal("null") == Fault::none;
      default:
        return number(out);
    }
  }

  bool string(std::string& out) {
    StringToken token;
    if (in_.string(token) != Fault::none) return false;
    // append_unescaped adds to `out` while assign replaces it; they agree because both callers
    // pass an empty string.
    if (token.escaped) {
      json::lex::append_unescaped(out, token.raw);
    } else {
      out.assign(token.raw);
    }
    return true;
  }

  bool number(Json& out) {
    // Any byte that starts no other kind of value ends up here, so a stray "x" or "]" is refused
    // before the number lexer runs.
    if (!in_.at('-') && !(in_.p < in_.end && json::lex::is_digit(*in_.p))) return false;
    json::Number n;
    if (in_.number(n) != Fault::none) return false;
    switch (n.type) {
      case json::Number::Type::positive:
        out = n.u;
        break;
      case json::Number::Type::negative:
        out = n.i;
        break;
      case json::Number::Type::floating:
        out = n.f;
        break;
    }
    return true;
  }

  bool object(Json& out, std::size_t depth) {
    if (depth > kMaxJsonNesting) return false;
    // Json::object() goes through an initializer list; the kind alone does not.
    out = Json(Json::value_t::object);
    Json::object_t& members = out.get_ref<Json::object_t&>();
    ++in_.p;
    in_.skip_ws();
    if (in_.at('}')) {
      ++in_.p;
      return true;
    }
    for (;;) {
      in_.skip_ws();
      // Also reached after a comma, so the trailing one in {"a":1,} fails here.
      if (!in_.at('"')) return false;
      std::string key;
      if (!string(key)) return false;
      in_.skip_ws();
      if (!in_.at(':')) return false;
      ++in_.p;
      in_.skip_ws();
      // A repeated key keeps its place and takes the later value.
      Json& slot = members.try_emplace(std::move(key)).first->second;
      if (!value(slot, depth)) return false;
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

  bool array(Json& out, std::size_t depth) {
    if (depth > kMaxJsonNesting) return false;
    out = Json(Json::value_t::array);
    Json::array_t& elements = out.get_ref<Json::array_t&>();
    ++in_.p;
    in_.skip_ws();
    if (in_.at(']')) {
      ++in_.p;
      return true;
    }
    // Most arrays of a request hold a few elements: room for them at once
    // rather than growing through one, two and four.
    elements.reserve(4);
    for (;;) {
      in_.skip_ws();
      // The new element's reference is used only until value() returns, before the next
      // emplace_back can move the storage.
      if (!value(elements.emplace_back(), depth)) return false;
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
};

}  // namespace

// Text not starting with 0xEF, empty text included, is accepted with the cursor unmoved; after
// 0xEF the whole three-byte mark must be there.
bool skip_byte_order_mark(Cursor& in) {
  if (in.p >= in.end || static_cast<unsigned char>(*in.p) != 0xEF) return true;
  if (in.end - in.p < 3 || static_cast<unsigned char>(in.p[1]) != 0xBB || static_cast<unsigned char>(in.p[2]) != 0xBF) {
    return false;
  }
  in.p += 3;
  return true;
}

std::optional<Json> build_json_document(std::string_view text) {
  // Engaged from the start, so that the Builder has a Json to fill in place.
  std::optional<Json> out(std::in_place);
  if (!Builder(text).document(*out)) return std::nullopt;
  return out;
}

}  // namespace velmora::translation::detail
