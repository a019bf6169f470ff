/*
 * Turns the text of an absolute URL into a Url and writes one back. The input is trimmed, then a
 * Parser walks it character by character: each state consumes the character or steps back so that
 * the next state sees it again, and finished components go into the Url, percent-encoded where
 * needed. Hosts have a branch of their own: bracketed text is read as IPv6, number-like names of
 * special schemes as IPv4, and the rest stays a name. The first broken rule ends the parse with an
 * invalid_argument error, so a half-filled Url is never returned.
 */
#include "common/url.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/text.h"

namespace velmora {
namespace {

// Lies outside 0 to 255, the values the parsers' at() functions give for real bytes, so even a NUL
// in the input is not taken for the end. The character tests below take int for this reason and
// answer false for it.
constexpr int kEof = -1;

Error url_error(const char* message) {
  return make_error(message, ErrorKind::invalid_argument);
}

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Requires is_hex(c). 'B' is lower-cased first and gives 'b' - 'a' + 10 = 11.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return ascii_lower(static_cast<char>(c)) - 'a' + 10;
}

// Percent-encode sets, each a superset of the one before.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Controls, DEL and bytes from 0x80 up are encoded in every set, so a UTF-8 character becomes one
// escape per byte: U+00E9 gives %C3%A9. '%' is in none of the sets, so escapes already in the
// input pass through and are not encoded twice.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_encode_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_encode_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_encode_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, char ch, EncodeSet set) {
  // Made unsigned first: a negative char would shift to a negative index into kHex.
  auto c = static_cast<unsigned char>(ch);
  if (!in_encode_set(c, set)) {
    out.push_back(ch);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, so a control character may have come from an escape such as %01,
// and a '%' still present is either a broken escape or a decoded %25.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 ------------------------------------------------------------------

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x");
// none when it is not a number. Values past 2^32 saturate: they fail anyway.
std::optional<uint64_t> parse_ipv4_number(std::string_view in) {
  // Makes an address with an empty part in the middle, such as "1..2", fail.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  // The hex prefix is tested before the octal one, which would otherwise take "0x1F" and fail on
  // the 'x'. "0x" alone has no digits left and counts as 0; a single "0" is read as decimal.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char ch : in) {
    int digit;
    if (radix == 16 && is_hex(ch)) {
      digit = hex_value(ch);
    } else if (is_digit(ch) && ch - '0' < radix) {
      digit = ch - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    // Capping after each digit keeps the next step, at most 2^33 * 16 + 15, well inside 64 bits.
    // The cap is above the largest limit in parse_ipv4, 2^32, so a capped value is refused there.
    if (value > (uint64_t{1} << 33)) value = uint64_t{1} << 33;
  }
  return value;
}

// Gives one part more than there are dots, so the result is never empty and back() can be used:
// "1.2." gives "1", "2" and "". The parts are views into `in` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
}

// Whether a domain is to be read as an IPv4 address: its last non-empty label
// is all digits or parses as an IPv4 number.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is allowed, so "1.2.3.4." is still taken for an address.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // The digit test also catches "09", which is not valid octal: such a host goes on to parse_ipv4
  // and is refused there instead of passing as a domain name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

// Takes one to four parts, of which the last fills all the bytes the earlier ones leave, and
// writes the result as four decimal numbers.
Result<std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return url_error("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return url_error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return url_error("invalid IPv4 address");
  }
  // With n parts the last one covers 5 - n bytes. For "127.1" the limit is 2^24, and the address
  // is 1 + (127 << 24), written as 127.0.0.1.
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return url_error("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", static_cast<unsigned>((address >> 24) & 0xFF),
                static_cast<unsigned>((address >> 16) & 0xFF), static_cast<unsigned>((address >> 8) & 0xFF),
                static_cast<unsigned>(address & 0xFF));
  return std::string(buf);
}

// ---- IPv6 ------------------------------------------------------------------

Result<std::array<uint16_t, 8>> parse_ipv6_pieces(std::string_view in) {
  std::array<uint16_t, 8> address{};
  int piece_index = 0;
  // Index of the first piece after "::", or -1 when there was none. Pieces after the gap are first
  // stored right behind it and moved to the end once their number is known.
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  const Error bad = url_error("invalid IPv6 address");

  // A colon at the start is valid only as half of "::". Piece 0 then stays zero and reading goes
  // on at piece 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return bad;
    // The colon that ends a piece is consumed with that piece, so one found here is the second of
    // a "::". Another "::" would leave the lengths of the two gaps undecided.
    if (at(p) == ':') {
      if (compress != -1) return bad;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // A fifth hex digit stays unread and fails the separator test below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // Embedded IPv4 in the last 32 bits.
      if (length == 0) return bad;
      // The digits were read as hex but belong to a decimal number, so they are read again.
      p -= static_cast<size_t>(length);
      // The four decimal numbers fill two pieces, so at least two must be free.
      if (piece_index > 6) return bad;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad;
          }
        }
        if (!is_digit(at(p))) return bad;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return bad;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return bad;
          ++p;
        }
        // Two decimal numbers share one piece: 192 and 168 give 192 * 256 + 168 = 0xC0A8.
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return bad;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", promises a piece that does not come.
      if (at(p) == kEof) return bad;
    } else if (at(p) != kEof) {
      return bad;
    }
    address[piece_index] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  // Swaps the pieces behind the gap with the zeros at the end, last piece first. "1::2" was stored
  // as 1, 0, 2 with compress 2, so one swap moves the 2 from index 2 to index 7. Without "::" all
  // eight pieces must be present.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return bad;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1;
  // Starting at 1 keeps a lone zero piece from being compressed, and the strict comparison below
  // lets the first of two equally long runs win.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == compress) {
      // The piece before has already written its own colon, so one more completes "::"; a run at
      // the very start has to write both.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", address[i]);
    out += buf;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- hosts -----------------------------------------------------------------

struct ParsedHost {
  // The form stored in the Url: lower case for a domain, four decimal numbers for IPv4, in
  // brackets for IPv6.
  std::string text;
  UrlHostKind kind;
};

Result<ParsedHost> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    // A lone "[" fails here as well, since its last character is not "]", so the size - 2 below
    // cannot wrap around.
    if (in.back() != ']') return url_error("invalid IPv6 address");
    ASSIGN_OR_RETURN(auto pieces, parse_ipv6_pieces(in.substr(1, in.size() - 2)));
    return ParsedHost{serialize_ipv6(pieces), UrlHostKind::ipv6};
  }
  // Hosts of other schemes are neither decoded nor lower-cased: escapes stay as written, non-ASCII
  // bytes are encoded, and an empty host is allowed.
  if (!special) {
    std::string out;
    for (char ch : in) {
      if (is_forbidden_host_char(static_cast<unsigned char>(ch))) return url_error("invalid domain character");
      append_encoded(out, ch, EncodeSet::c0_control);
    }
    const UrlHostKind kind = out.empty() ? UrlHostKind::empty : UrlHostKind::opaque;
    return ParsedHost{std::move(out), kind};
  }
  std::string domain = percent_decode(in);
  for (char& ch : domain) {
    // There is no conversion of international names: a non-ASCII byte is refused, whether written
    // plainly or as an escape, while a name already in its "xn--" form passes as ASCII.
    if (static_cast<unsigned char>(ch) >= 0x80) return url_error("invalid international domain name");
    ch = ascii_lower(ch);
  }
  if (domain.empty()) return url_error("invalid international domain name");
  for (char ch : domain) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(ch))) return url_error("invalid domain character");
  }
  if (ends_in_a_number(domain)) {
    ASSIGN_OR_RETURN(auto v4, parse_ipv4(domain));
    return ParsedHost{std::move(v4), UrlHostKind::ipv4};
  }
  return ParsedHost{std::move(domain), UrlHostKind::domain};
}

// ---- paths -----------------------------------------------------------------

bool is_single_dot(std::string_view s) {
  return s == "." || ascii_iequals(s, "%2e");
}
// Segments keep their escapes while they are collected, so an encoded dot has to be matched by its
// spelling, in either case of the "e".
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}
// The '|' form occurs only in input; path() turns it into ':' before storing a first segment, so
// stored segments need only the narrower test below.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// Carries out a "..". At the root there is nothing to remove, so "/../../a" is simply "/a", and a
// file URL whose path is just a drive letter keeps it.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// ---- the state machine -----------------------------------------------------

enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Removes leading and trailing C0 controls and spaces, and every tab and newline.
std::string preprocess(std::string_view in) {
  size_t begin = 0;
  size_t end = in.size();
  while (begin < end && static_cast<unsigned char>(in[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(in[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out.push_back(in[i]);
  }
  return out;
}

// Parses one input once: run() moves the result out and resets no flags. step() is given the
// character at p_, and run() then advances p_ by one. A state that leaves the character to the
// next state therefore does --p_, and one that also consumes the following character does ++p_.
class Parser {
 public:
  explicit Parser(std::string input) : in_(std::move(input)) {}

  Result<Url> run() {
    // A step may move the pointer back from the end, so the end is tested after it.
    for (p_ = 0;; ++p_) {
      // The end of the input is a step too, with kEof, and it is there that the last component
      // gets flushed from buffer_.
      RETURN_IF_ERROR(step(at(p_)));
      if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
    }
    return std::move(url_);
  }

 private:
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<size_t>(i) < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  bool remaining_starts_with(char ch) const { return at(p_ + 1) == ch; }
  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }
  bool ends_component(int c) const { return c == kEof || c == '?' || c == '#' || is_slash(c); }

  Status step(int c) {
    switch (state_) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer_.push_back(ascii_lower(static_cast<char>(c)));
          state_ = State::scheme;
          return ok_status();
        }
        return url_error("relative URL without a base");

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(ascii_lower(static_cast<char>(c)));
          return ok_status();
        }
        if (c != ':') return url_error("relative URL without a base");
        url_.scheme = std::move(buffer_);
        // A moved-from string holds an unspecified value, so it is emptied explicitly before the
        // next component uses it.
        buffer_.clear();
        special_ = url_.is_special();
        if (url_.scheme == "file") {
          state_ = State::file;
        } else if (special_) {
          state_ = State::special_authority_slashes;
        } else if (remaining_starts_with('/')) {
          state_ = State::path_or_authority;
          // Skips the slash after the colon, so the next state sees what follows it: a second
          // slash starts an authority, anything else a path.
          ++p_;
        } else {
          // Without a slash the rest up to '?' or '#' is one string, not segments, as in
          // "mailto:a@b". "localhost:80" ends up here too, with "localhost" as its scheme.
          url_.has_opaque_path = true;
          state_ = State::opaque_path;
        }
        return ok_status();

      case State::special_authority_slashes:
        state_ = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++p_;
        } else {
          --p_;
        }
        return ok_status();

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state_ = State::authority;
          --p_;
        }
        return ok_status();

      case State::path_or_authority:
        enter_or_reprocess_as_path(c == '/', State::authority);
        return ok_status();

      case State::authority:
        return authority(c);

      case State::host:
        return host(c);

      case State::port:
        return port(c);

      case State::file:
        url_.host = "";
        url_.host_kind = UrlHostKind::empty;
        enter_or_reprocess_as_path(c == '/' || c == '\\', State::file_slash);
        return ok_status();

      case State::file_slash:
        enter_or_reprocess_as_path(c == '/' || c == '\\', State::file_host);
        return ok_status();

      case State::file_host:
        return file_host(c);

      case State::path_start:
        if (special_) {
          state_ = State::path;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?' || c == '#') {
          start_query_or_fragment(c);
        } else if (c != kEof) {
          state_ = State::path;
          if (c != '/') --p_;
        }
        return ok_status();

      case State::path:
        path(c);
        return ok_status();

      case State::opaque_path:
        if (c == '?' || c == '#') {
          start_query_or_fragment(c);
        } else if (c != kEof) {
          append_encoded(url_.opaque_path, static_cast<char>(c), EncodeSet::c0_control);
        }
        return ok_status();

      case State::query:
        if (c == '#' || c == kEof) {
          const EncodeSet set = special_ ? EncodeSet::special_query : EncodeSet::query;
          for (char ch : buffer_) append_encoded(*url_.query, ch, set);
          buffer_.clear();
          if (c == '#') start_query_or_fragment(c);
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        return ok_status();

      case State::fragment:
        if (c != kEof) append_encoded(*url_.fragment, static_cast<char>(c), EncodeSet::fragment);
        return ok_status();
    }
    return ok_status();
  }

  // Moves to `next` when `matched`, else hands the same character to the path state.
  void enter_or_reprocess_as_path(bool matched, State next) {
    if (matched) {
      state_ = next;
    } else {
      state_ = State::path;
      --p_;
    }
  }

  // requires: c is '?' or '#'.
  void start_query_or_fragment(int c) {
    if (c == '?') {
      url_.query = "";
      state_ = State::query;
    } else {
      url_.fragment = "";
      state_ = State::fragment;
    }
  }

  Status authority(int c) {
    if (c == '@') {
      // Everything up to the last "@" is userinfo; earlier ones become "%40".
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char ch : buffer_) {
        // Only the first colon separates; later ones are encoded into the password. The flag is a
        // member because a further '@' continues where the last one stopped: "u:p@q@h" gives the
        // password "p%40q".
        if (ch == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_encoded(password_token_seen_ ? url_.password : url_.username, ch, EncodeSet::userinfo);
      }
      buffer_.clear();
      return ok_status();
    }
    if (ends_component(c)) {
      if (at_sign_seen_ && buffer_.empty()) return url_error("empty host");
      // Goes back to the start of the host so the host state can read it again. For "h:80" that is
      // four characters and one more, because run() advances by one afterwards.
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::host;
      return ok_status();
    }
    buffer_.push_back(static_cast<char>(c));
    return ok_status();
  }

  Status host(int c) {
    // Colons inside brackets belong to an IPv6 address and do not start a port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return url_error("empty host");
      RETURN_IF_ERROR(set_host(buffer_));
      state_ = State::port;
      return ok_status();
    }
    if (ends_component(c)) {
      --p_;
      if (special_ && buffer_.empty()) return url_error("empty host");
      RETURN_IF_ERROR(set_host(buffer_));
      state_ = State::path_start;
      return ok_status();
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_.push_back(static_cast<char>(c));
    return ok_status();
  }

  Status set_host(std::string_view text) {
    ASSIGN_OR_RETURN(ParsedHost parsed, parse_host(text, special_));
    url_.host = std::move(parsed.text);
    url_.host_kind = parsed.kind;
    // `text` is a view of buffer_ in the calls above and below, so buffer_ may be cleared only
    // after parse_host has finished with it.
    buffer_.clear();
    return ok_status();
  }

  Status port(int c) {
    if (is_digit(c)) {
      buffer_.push_back(static_cast<char>(c));
      return ok_status();
    }
    if (ends_component(c)) {
      if (!buffer_.empty()) {
        uint32_t value = 0;
        for (char ch : buffer_) {
          value = value * 10 + static_cast<uint32_t>(ch - '0');
          // Tested after each digit, so the value never passes 655359 and a long run of digits
          // cannot wrap. Leading zeros do no harm: "00080" is 80.
          if (value > 65535) return url_error("invalid port number");
        }
        auto fallback = default_port_for_scheme(url_.scheme);
        if (fallback && *fallback == value) {
          url_.port.reset();
        } else {
          url_.port = static_cast<uint16_t>(value);
        }
        buffer_.clear();
      }
      state_ = State::path_start;
      --p_;
      return ok_status();
    }
    return url_error("invalid port number");
  }

  Status file_host(int c) {
    if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
      --p_;
      // buffer_ stays filled in this case: path() takes it over as the first segment, and there
      // "C|" becomes "C:".
      if (is_windows_drive_letter(buffer_)) {
        // "file://C:/x": the drive letter is a path segment, not a host.
        state_ = State::path;
      } else if (buffer_.empty()) {
        url_.host = "";
        url_.host_kind = UrlHostKind::empty;
        state_ = State::path_start;
      } else {
        RETURN_IF_ERROR(set_host(buffer_));
        if (*url_.host == "localhost") {
          url_.host = "";
          url_.host_kind = UrlHostKind::empty;
        }
        state_ = State::path_start;
      }
      return ok_status();
    }
    buffer_.push_back(static_cast<char>(c));
    return ok_status();
  }

  // Collects a segment in buffer_, already encoded, and settles it at a slash, '?', '#' or the
  // end.
  void path(int c) {
    if (c == kEof || is_slash(c) || c == '?' || c == '#') {
      const bool slash = is_slash(c);
      if (is_double_dot(buffer_)) {
        shorten_path(url_);
        // A dot segment at the end leaves an empty last segment, which keeps the trailing slash:
        // "/a/b/.." becomes "/a/".
        if (!slash) url_.path.emplace_back();
      } else if (is_single_dot(buffer_)) {
        if (!slash) url_.path.emplace_back();
      } else {
        // Only a first segment can be a drive, so a later "C|" is kept as written.
        if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
        url_.path.push_back(buffer_);
      }
      buffer_.clear();
      if (c == '?' || c == '#') start_query_or_fragment(c);
      return;
    }
    append_encoded(buffer_, static_cast<char>(c), EncodeSet::path);
  }

  std::string in_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::scheme_start;
  // Text of the component being read. Each component leaves it empty for the next, except for a
  // drive letter met by file_host().
  std::string buffer_;
  Url url_;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool password_token_seen_ = false;
  bool inside_brackets_ = false;
};

}  // namespace

// Decodes once only: "%2541" gives "%41", not "A". A '%' without two hex digits behind it is
// copied unchanged. The result can hold any byte, a NUL included, and need not be valid UTF-8.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Compares exactly, so the scheme must be in lower case, as the parser stores it. "file" is
// special but has no port and gives nullopt.
std::optional<uint16_t> default_port_for_scheme(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
         scheme == "wss";
}

std::optional<uint16_t> Url::port_or_default() const {
  if (port) return port;
  return default_port_for_scheme(scheme);
}

std::string Url::pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  // The slash goes before each segment, so no segments give "", one empty segment gives "/", and
  // "a" followed by an empty one gives "/a/".
  for (const auto& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

// Joins the components without encoding anything; the parser has already done that, and text put
// into a Url by other means must arrive encoded.
std::string Url::serialize() const {
  std::string out = scheme;
  out.push_back(':');
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      // An empty password loses its colon, so "u:@h" is written back as "u@h".
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += *host;
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    // Keeps "web+demo:/.//p" from reading back as a URL with a host.
    out += "/.";
  }
  out += pathname();
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

Result<Url> parse_url(std::string_view input) {
  return Parser(preprocess(input)).run();
}

}  // namespace velmora
