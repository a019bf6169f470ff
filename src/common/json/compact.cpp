#include "common/json/compact.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/json/access.h"
#include "common/json/build.h"
#include "common/json/lexer.h"
#include "common/json/writer.h"
#include "common/utf8.h"

namespace velmora::translation {
namespace {

using json::lex::Cursor;
using json::lex::Fault;
using json::lex::StringToken;
using Member = CompactDocument::Member;

// The whitespace the grammar allows between tokens, tested in one step.
constexpr std::uint64_t kWhitespace = (1ull << ' ') | (1ull << '\n') | (1ull << '\r') | (1ull << '\t');

bool is_whitespace(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' && ((kWhitespace >> u) & 1) != 0;
}

// Byte order of two keys, deciding on the first byte where it can (most keys
// of an object differ there) before comparing the rest.
bool key_less(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front()) {
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  }
  return a < b;
}

// Reads the grammar exactly as the document reader behind parse_json_document
// does (it refuses where that one refuses) and writes each token as the
// compact writer writes the value the tree would hold for it. The text is
// written through a cursor into `out`, sized up front for a compact text as
// long as the source (only floats and escapes written again can outgrow it,
// and they make room first), so that a token costs one copy and no growth.
class Compactor {
 public:
  Compactor(std::string_view text, std::string& out, std::vector<Member>& members)
      : in_{text.data(), text.data() + text.size()}, text_size_(text.size()), out_(out), members_(members) {
    out_.resize(text.size() + kSlack);
    w_ = out_.data();
    end_ = w_ + out_.size();
  }

  bool document() {
    if (!detail::skip_byte_order_mark(in_)) return false;
    skip_ws();
    if (!value(0)) return false;
    skip_ws();
    out_.resize(size());
    return in_.p == in_.end;
  }

 private:
  static constexpr std::size_t kSlack = 16;

  std::size_t size() const { return static_cast<std::size_t>(w_ - out_.data()); }
  std::string_view written(std::size_t pos, std::size_t len) const { return {out_.data() + pos, len}; }

  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - w_) < n) [[unlikely]]
      grow(n);
  }
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t at = size();
    out_.resize(std::max(out_.size() * 2, at + n));
    w_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }
  void put(char c) {
    room(1);
    *w_++ = c;
  }
  void put(const char* p, std::size_t n) {
    room(n);
    std::memcpy(w_, p, n);
    w_ += n;
  }

  void skip_ws() {
    if (in_.p >= in_.end || !is_whitespace(*in_.p)) return;  // compact text: no whitespace
    // A pretty text's indentation is skipped eight spaces at a time.
    constexpr std::uint64_t kSpaces = 0x2020202020202020;
    ++in_.p;
    while (in_.end - in_.p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, in_.p, sizeof word);
      if (word != kSpaces) break;
      in_.p += 8;
    }
    while (in_.p < in_.end && is_whitespace(*in_.p)) ++in_.p;
  }

  bool value(std::size_t depth) {
    if (in_.p >= in_.end) return false;
    switch (*in_.p) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string(nullptr);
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
    put(word.data(), word.size());
    return true;
  }

  // A string token's quoted text, as append_quoted writes its decoded form.
  // Unescaped, that is its source with the quotes: the lexer let no quote,
  // backslash, control byte or invalid UTF-8 through. `escaped`, when given,
  // learns whether the source held an escape.
  bool string(bool* escaped) {
    StringToken token;
    if (in_.string(token) != Fault::none) return false;
    if (escaped != nullptr) *escaped = token.escaped;
    if (!token.escaped) {
      put(token.raw.data() - 1, token.raw.size() + 2);
      return true;
    }
    // No escape is written longer than its source: "\u00e9" becomes two
    // bytes, "\/" one, and an escape written again is the same length.
    room(token.raw.size() + 2);
    *w_++ = '"';
    w_ = write_escaped(token.raw, w_);
    *w_++ = '"';
    return true;
  }

  // What append_quoted writes for the decoded text of `raw`, an escaped string
  // the lexer accepted (its escapes well formed, its surrogates paired, its
  // other bytes valid UTF-8 that need no escape), written at `w`.
  static char* write_escaped(std::string_view raw, char* w) {
    const char* p = raw.data();
    const char* const end = p + raw.size();
    while (p < end) {
      const char* slash = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
      if (slash == nullptr) slash = end;
      std::memcpy(w, p, static_cast<std::size_t>(slash - p));
      w += slash - p;
      if (slash == end) break;
      const char e = slash[1];
      p = slash + 2;
      if (e != 'u') {
        // "\/" stands for a slash, which needs no escape; the others are
        // written as they came.
        if (e != '/') *w++ = '\\';
        *w++ = e;
        continue;
      }
      std::uint32_t cp = hex4_value(p);
      p += 4;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4_value(p + 2) - 0xDC00);
        p += 6;
      }
      w = write_code_point(cp, w);
    }
    return w;
  }

  // One decoded character as append_quoted writes it.
  static char* write_code_point(std::uint32_t cp, char* w) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (cp >= 0x80) return write_utf8(cp, w);
    const auto c = static_cast<char>(cp);
    char escape = 0;
    switch (c) {
      case '"':
      case '\\':
        escape = c;
        break;
      case '\b':
        escape = 'b';
        break;
      case '\f':
        escape = 'f';
        break;
      case '\n':
        escape = 'n';
        break;
      case '\r':
        escape = 'r';
        break;
      case '\t':
        escape = 't';
        break;
      default:
        if (cp >= 0x20) {
          *w++ = c;
          return w;
        }
        std::memcpy(w, "\\u00", 4);
        w[4] = kHex[cp >> 4];
        w[5] = kHex[cp & 0xF];
        return w + 6;
    }
    w[0] = '\\';
    w[1] = escape;
    return w + 2;
  }

  bool number() {
    if (!in_.at('-') && !(in_.p < in_.end && json::lex::is_digit(*in_.p))) return false;
    const char* const start = in_.p;
    json::Number n;
    if (in_.number(n) != Fault::none) return false;
    if (n.type != json::Number::Type::floating) {
      // An integer that fits is written as its source (the grammar allows no
      // leading zero), save minus zero, which the value holds as 0.
      const auto len = static_cast<std::size_t>(in_.p - start);
      if (n.type == json::Number::Type::negative && n.i == 0) {
        put('0');
      } else {
        put(start, len);
      }
      return true;
    }
    quoted_.clear();
    json::append_dumped_f64(quoted_, n.f);
    put(quoted_.data(), quoted_.size());
    return true;
  }

  std::string_view key_of(const Member& m) const { return written(m.key_pos, m.key_len); }

  bool object(std::size_t depth) {
    if (depth > kMaxJsonNesting) return false;
    ++in_.p;
    put('{');
    const std::size_t region = size();
    const std::size_t base = members_.size();
    bool ascending = true;
    skip_ws();
    if (!in_.at('}')) {
      for (;;) {
        skip_ws();
        if (!in_.at('"')) return false;
        if (members_.size() > base) put(',');
        Member m;
        m.key_pos = size() + 1;
        bool escaped = false;
        if (!string(&escaped)) return false;
        m.key_len = size() - 1 - m.key_pos;
        // Keys sort by their decoded text, which is the written one only
        // when writing it escaped nothing (a key without escapes is written
        // as it came, and holds no backslash).
        if (escaped && written_escaped(m)) return false;
        skip_ws();
        if (!in_.at(':')) return false;
        ++in_.p;
        put(':');
        skip_ws();
        m.value_pos = size();
        if (!value(depth)) return false;
        m.value_len = size() - m.value_pos;
        if (members_.size() > base && !key_less(key_of(members_.back()), key_of(m))) ascending = false;
        members_.push_back(m);
        skip_ws();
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
    put('}');
    // The document's own members are kept for the caller.
    if (depth > 1) members_.resize(base);
    return true;
  }

  // Whether writing the key escaped a character of it (every escape starts
  // with a backslash).
  bool written_escaped(const Member& m) const { return key_of(m).find('\\') != std::string_view::npos; }

  // Puts the members written since `base` (their text from `region` on) into
  // key order; false on a repeated key, whose value the tree keeps in another
  // place than this text.
  bool arrange(std::size_t base, std::size_t region) {
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    std::sort(first, members_.end(), [&](const Member& a, const Member& b) { return key_less(key_of(a), key_of(b)); });
    for (auto it = first; it + 1 < members_.end(); ++it) {
      if (key_of(*it) == key_of(*(it + 1))) return false;
    }
    const std::size_t length = size() - region;
    // Sized once for the whole document: the outer objects come later and larger.
    if (moved_.capacity() < length) moved_.reserve(std::max(text_size_, length));
    moved_.assign(out_.data() + region, length);
    w_ = out_.data() + region;  // the members go back where they were, in order
    for (auto it = first; it != members_.end(); ++it) {
      if (it != first) *w_++ = ',';
      const std::size_t start = it->key_pos - 1;  // the opening quote
      const std::size_t n = it->value_pos + it->value_len - start;
      const std::size_t moved_to = size();
      std::memcpy(w_, moved_.data() + (start - region), n);
      w_ += n;
      it->key_pos = it->key_pos - start + moved_to;
      it->value_pos = it->value_pos - start + moved_to;
    }
    return true;
  }

  bool array(std::size_t depth) {
    if (depth > kMaxJsonNesting) return false;
    ++in_.p;
    put('[');
    skip_ws();
    if (!in_.at(']')) {
      for (bool first = true;; first = false) {
        skip_ws();
        if (!first) put(',');
        if (!value(depth)) return false;
        skip_ws();
        if (in_.at(',')) {
          ++in_.p;
          continue;
        }
        if (!in_.at(']')) return false;
        break;
      }
    }
    ++in_.p;
    put(']');
    return true;
  }

  Cursor in_;
  std::size_t text_size_;
  std::string& out_;
  char* w_ = nullptr;    // where the next byte goes
  char* end_ = nullptr;  // the end of out_'s bytes
  std::vector<Member>& members_;
  std::string quoted_;  // a float written again
  std::string moved_;   // an object's members while they are put in order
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
  // A reply's objects rarely hold more members than this.
  doc->members.reserve(16);
  if (!Compactor(text, doc->text, doc->members).document()) return std::nullopt;
  return doc;
}

}  // namespace velmora::translation
