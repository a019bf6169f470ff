#include "config/records/request_log_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <tuple>
#include <type_traits>

#include "common/json/writer.h"
#include "common/plain_bytes.h"
#include "config/records/request_log_members.h"

namespace velmora::config {
namespace {

using detail::kAttemptMembers;
using detail::kRequestLogMembers;

// Room for the keys, punctuation and widest numbers of a log without
// attempts, and of each attempt, beside the bytes of their strings.
constexpr std::size_t kRowTextBase = 1024;
constexpr std::size_t kAttemptTextBase = 128;
// The widest number written: 20 digits of a u64, or a float's shortest form.
constexpr std::size_t kNumberRoom = json::kMaxF64Chars > 20 ? json::kMaxF64Chars : 20;

template <class V>
constexpr bool kIsText = std::is_same_v<V, std::string>;

// The bytes of a record's strings (of its attempts' too).
template <const auto& Members, class T>
std::size_t string_bytes(const T& v) {
  std::size_t bytes = 0;
  detail::for_each_member<Members>([&](auto i) {
    const auto& value = v.*std::get<decltype(i)::value>(Members).pointer;
    using V = std::remove_cvref_t<decltype(value)>;
    if constexpr (kIsText<V>) {
      bytes += value.size();
    } else if constexpr (std::is_same_v<V, std::vector<Attempt>>) {
      for (const Attempt& a : value) bytes += kAttemptTextBase + string_bytes<kAttemptMembers>(a);
    }
  });
  return bytes;
}

// Writes at a cursor into `out`, sized beforehand for a row whose strings need
// no escape: the keys are copied as constants and the numbers formatted in
// place, with no call per piece. Every write makes sure of its room first, so
// an estimate that falls short only costs a growth.
class RowText {
 public:
  RowText(std::string& out, std::size_t room) : out_(out) {
    out_.resize(room);
    at_ = out_.data();
    end_ = at_ + out_.size();
  }

  // The text written; `out` holds exactly it afterwards.
  void finish() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }

  // Every member of `Members` in order, as one object.
  template <const auto& Members, class T>
  void record(const T& v) {
    detail::for_each_member<Members>([&](auto i) {
      constexpr std::size_t I = decltype(i)::value;
      constexpr const auto& m = std::get<I>(Members);
      key<m.key.size>(I == 0 ? '{' : ',', m.key.bytes);
      value(v.*m.pointer);
    });
    byte('}');
  }

 private:
  // `separator`, then a key's text of N bytes.
  template <std::size_t N>
  void key(char separator, const char* text) {
    room(N + 1);
    *at_++ = separator;
    std::memcpy(at_, text, N);
    at_ += N;
  }

  template <std::size_t N>
  void put(const char (&text)[N]) {
    room(N - 1);
    std::memcpy(at_, text, N - 1);
    at_ += N - 1;
  }

  void byte(char c) {
    room(1);
    *at_++ = c;
  }

  void value(const std::string& s) {
    if (find_json_special_byte(s) != s.size()) return escaped(s);
    room(s.size() + 2);
    *at_++ = '"';
    std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
    *at_++ = '"';
  }

  void value(std::uint64_t v) {
    room(kNumberRoom);
    at_ = std::to_chars(at_, at_ + kNumberRoom, v).ptr;
  }

  void value(std::uint16_t v) { value(static_cast<std::uint64_t>(v)); }

  void value(const std::optional<std::uint64_t>& v) {
    if (v) return value(*v);
    put("null");
  }

  void value(bool v) {
    if (v) return put("true");
    put("false");
  }

  // none and non-finite values as null, so the text reads back as none.
  void value(const std::optional<double>& v) {
    if (!v || !std::isfinite(*v)) return put("null");
    room(kNumberRoom);
    at_ = json::format_f64_into(at_, *v);
  }

  void value(const std::vector<Attempt>& attempts) {
    byte('[');
    bool first = true;
    for (const Attempt& a : attempts) {
      if (!first) byte(',');
      first = false;
      record<kAttemptMembers>(a);
    }
    byte(']');
  }

  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) grow(n);
  }

  void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(at_ - out_.data());
    out_.resize(std::max(out_.size() * 2, used + n));
    at_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  // A string with bytes to escape or check (a fingerprint's quotes) is
  // written by the shared quoting in the room that follows the cursor, which
  // it takes from the room of the rest; only a string that outgrows it grows
  // the text.
  void escaped(std::string_view s) {
    const std::size_t used = static_cast<std::size_t>(at_ - out_.data());
    const std::size_t room = out_.size();
    out_.resize(used);
    json::append_quoted(out_, s);
    const std::size_t written = out_.size();
    out_.resize(std::max(room, written));
    at_ = out_.data() + written;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace

void write_request_log_text(std::string& out, const RequestLog& log) {
  RowText t(out, kRowTextBase + string_bytes<kRequestLogMembers>(log));
  t.record<kRequestLogMembers>(log);
  t.finish();
}

}  // namespace velmora::config
