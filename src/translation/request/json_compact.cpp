#include "translation/request/json_compact.h"

#include <algorithm>
#include <charconv>

#include "common/json_lexer.h"
#include "common/json_writer.h"
#include "translation/request/json_access.h"
#include "translation/request/json_build.h"

namespace velmora::translation {
namespace {

using json::lex::Cursor;
using json::lex::Fault;
using json::lex::StringToken;
using Member = CompactDocument::Member;

// Reads the grammar exactly as the document reader behind parse_json_document
// does (it refuses where that one refuses) and writes each token as the
// compact writer writes the value the tree would hold for it.
class Compactor {
 public:
  Compactor(std::string_view text, std::string& out, std::vector<Member>& members)
      : in_{text.data(), text.data() + text.size()}, text_size_(text.size()), out_(out), members_(members) {}

  bool document() {
    if (!detail::skip_byte_order_mark(in_)) return false;
    in_.skip_ws();
    if (!value(0)) return false;
    in_.skip_ws();
    // A NUL byte ends the library's input.
    return in_.p == in_.end || *in_.p == '\0';
  }

 private:
  bool value(std::size_t depth) {
    if (in_.p >= in_.end) return false;
    switch (*in_.p) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (in_.literal(word) != Fault::none) return false;
    out_.append(word);
    return true;
  }

  // A string token's quoted text, as append_quoted writes its decoded form.
  // Unescaped, that is its raw bytes: the lexer let no quote, backslash,
  // control byte or invalid UTF-8 through.
  bool string() {
    StringToken token;
    if (in_.string(token) != Fault::none) return false;
    if (!token.escaped) {
      out_.push_back('"');
      out_.append(token.raw);
      out_.push_back('"');
      return true;
    }
    scratch_.clear();
    scratch_.reserve(token.raw.size());  // decoding never lengthens a text
    json::lex::append_unescaped(scratch_, token.raw);
    return json::append_quoted(out_, scratch_);
  }

  bool number() {
    if (!in_.at('-') && !(in_.p < in_.end && json::lex::is_digit(*in_.p))) return false;
    json::Number n;
    if (in_.number(n) != Fault::none) return false;
    char buf[24];
    switch (n.type) {
      case json::Number::Type::positive:
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, n.u).ptr);
        break;
      case json::Number::Type::negative:
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, n.i).ptr);
        break;
      case json::Number::Type::floating:
        json::append_dumped_f64(out_, n.f);
        break;
    }
    return true;
  }

  std::string_view key_of(const Member& m) const { return std::string_view(out_).substr(m.key_pos, m.key_len); }

  bool object(std::size_t depth) {
    if (depth > kMaxJsonNesting) return false;
    ++in_.p;
    out_.push_back('{');
    const std::size_t region = out_.size();
    const std::size_t base = members_.size();
    bool ascending = true;
    in_.skip_ws();
    if (!in_.at('}')) {
      for (;;) {
        in_.skip_ws();
        if (!in_.at('"')) return false;
        if (members_.size() > base) out_.push_back(',');
        Member m;
        m.key_pos = out_.size() + 1;
        if (!string()) return false;
        m.key_len = out_.size() - 1 - m.key_pos;
        // Keys sort by their decoded text, which is the written one only
        // when writing it escaped nothing.
        if (written_escaped(m)) return false;
        in_.skip_ws();
        if (!in_.at(':')) return false;
        ++in_.p;
        out_.push_back(':');
        in_.skip_ws();
        m.value_pos = out_.size();
        if (!value(depth)) return false;
        m.value_len = out_.size() - m.value_pos;
        if (members_.size() > base && !(key_of(members_.back()) < key_of(m))) ascending = false;
        members_.push_back(m);
        in_.skip_ws();
        if (in_.at(',')) {
          ++in_.p;
          continue;
        }
        if (!in_.at('}')) return false;
        break;
      }
    }
    ++in_.p;
    if (!ascending && !arrange(base, region)) return false;
    out_.push_back('}');
    // The document's own members are kept for the caller.
    if (depth > 1) members_.resize(base);
    return true;
  }

  // Whether writing the key escaped a character of it (every escape starts
  // with a backslash, and a raw key holds none).
  bool written_escaped(const Member& m) const { return key_of(m).find('\\') != std::string_view::npos; }

  // Puts the members written since `base` (their text from `region` on) into
  // key order; false on a repeated key, whose value the tree keeps in another
  // place than this text.
  bool arrange(std::size_t base, std::size_t region) {
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    std::sort(first, members_.end(), [&](const Member& a, const Member& b) { return key_of(a) < key_of(b); });
    for (auto it = first; it + 1 < members_.end(); ++it) {
      if (key_of(*it) == key_of(*(it + 1))) return false;
    }
    // Sized once for the whole document: the outer objects come later and larger.
    if (moved_.capacity() < out_.size() - region) moved_.reserve(std::max(text_size_, out_.size() - region));
    moved_.assign(out_, region);
    out_.resize(region);
    for (auto it = first; it != members_.end(); ++it) {
      if (it != first) out_.push_back(',');
      const std::size_t start = it->key_pos - 1;  // the opening quote
      const std::size_t moved_to = out_.size();
      out_.append(moved_, start - region, it->value_pos + it->value_len - start);
      it->key_pos = it->key_pos - start + moved_to;
      it->value_pos = it->value_pos - start + moved_to;
    }
    return true;
  }

  bool array(std::size_t depth) {
    if (depth > kMaxJsonNesting) return false;
    ++in_.p;
    out_.push_back('[');
    in_.skip_ws();
    if (!in_.at(']')) {
      for (bool first = true;; first = false) {
        in_.skip_ws();
        if (!first) out_.push_back(',');
        if (!value(depth)) return false;
        in_.skip_ws();
        if (in_.at(',')) {
          ++in_.p;
          continue;
        }
        if (!in_.at(']')) return false;
        break;
      }
    }
    ++in_.p;
    out_.push_back(']');
    return true;
  }

  Cursor in_;
  std::size_t text_size_;
  std::string& out_;
  std::vector<Member>& members_;
  std::string scratch_;  // an escaped string's decoded text
  std::string moved_;    // an object's members while they are put in order
};

}  // namespace

std::optional<std::string_view> CompactDocument::member(std::string_view key) const {
  const auto it = std::lower_bound(members.begin(), members.end(), key, [&](const Member& m, std::string_view k) {
    return std::string_view(text).substr(m.key_pos, m.key_len) < k;
  });
  if (it == members.end() || std::string_view(text).substr(it->key_pos, it->key_len) != key) return std::nullopt;
  return std::string_view(text).substr(it->value_pos, it->value_len);
}

std::optional<CompactDocument> compact_json_document(std::string_view text) {
  std::optional<CompactDocument> doc(std::in_place);
  // Compact text is rarely longer than its source (floats can be: "1e2" is
  // "100.0"), and a reply's objects rarely hold more members than this.
  doc->text.reserve(text.size() + 16);
  doc->members.reserve(16);
  if (!Compactor(text, doc->text, doc->members).document()) return std::nullopt;
  return doc;
}

}  // namespace velmora::translation
