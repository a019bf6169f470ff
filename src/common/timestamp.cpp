/*
 * Converts instants to and from RFC 3339 text. Both directions meet in UtcInstant, a whole second
 * plus 0 to 999999999 nanoseconds: formatting splits a Timestamp into one and writes it field by
 * field, while parse_timestamp first reads one and then checks that it fits 64-bit nanoseconds.
 * Seconds are rounded down, so an instant before 1970 also has a fraction that counts forward. The
 * parser checks the shape of the text from left to right, then the date, then the time of day, and
 * reports the first thing wrong.
 */
#include "common/timestamp.h"

#include <cstring>
#include <limits>

namespace velmora {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

// Reads exactly `count` decimal digits at `pos`.
bool read_digits(std::string_view text, size_t& pos, size_t count, int& out) {
  // `pos` and `out` are written only once all the digits are there, so a failed read leaves both
  // as they were.
  if (pos + count > text.size()) return false;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// The stored form of `sod` seconds and `nanos` into `day`, of a year 0 to 9999.
std::string format_parts(std::chrono::sys_days day, long long sod, long long nanos) {
  std::chrono::year_month_day ymd{day};
  // Written digit by digit: every request log takes one, and snprintf costs
  // several times the rest.
  char buf[48];
  // The longest text is 35 characters: 19 for date and time, 10 for the fraction and 6 for the
  // offset.
  char* p = buf;
  // Fills `width` digits from the right with leading zeros: put(7, 2) gives "07". Higher digits
  // would be lost, so the year must lie in 0 to 9999, which format_timestamp sees to by clamping.
  auto put = [&p](long long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    p += width;
  };
  put(static_cast<int>(ymd.year()), 4);
  *p++ = '-';
  put(static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  put(static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  put(sod / 3600, 2);
  *p++ = ':';
  put((sod / 60) % 60, 2);
  *p++ = ':';
  put(sod % 60, 2);
  // Text order follows time order although the length varies, since '+' sorts before '.' and
  // before every digit: "30+00:00" comes before "30.500+00:00", and "30.123+00:00" before
  // "30.123400+00:00".
  if (nanos != 0) {
    *p++ = '.';
    if (nanos % 1000000 == 0) {
      put(nanos / 1000000, 3);
    } else if (nanos % 1000 == 0) {
      put(nanos / 1000, 6);
    } else {
      put(nanos, 9);
    }
  }
  std::memcpy(p, "+00:00", 6);
  p += 6;
  return std::string(buf, static_cast<size_t>(p - buf));
}

constexpr long long kNanosPerSecond = 1000000000;
// The ends of Timestamp's range as whole seconds and the nanoseconds past them.
constexpr long long kFirstSecond = std::numeric_limits<std::int64_t>::min() / kNanosPerSecond - 1;
// Division truncates towards zero, so the negative end moves one second down and its remainder
// turns positive: -9223372036 and -854775808 become -9223372037 and 145224192.
constexpr long long kFirstNanos = kNanosPerSecond + std::numeric_limits<std::int64_t>::min() % kNanosPerSecond;
constexpr long long kLastSecond = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond;
constexpr long long kLastNanos = std::numeric_limits<std::int64_t>::max() % kNanosPerSecond;

// Years 0 to 9999, the stored form's four digits.
constexpr std::chrono::sys_days kFirstDay{std::chrono::year{0} / std::chrono::January / 1};
constexpr std::chrono::sys_days kDayAfterLast{std::chrono::year{10000} / std::chrono::January / 1};

}  // namespace

std::string format_timestamp(Timestamp t) {
  // Split in integers: flooring the time point itself would overflow at the
  // ends of the range.
  const long long ns = t.time_since_epoch().count();
  long long secs = ns / kNanosPerSecond;
  long long nanos = ns % kNanosPerSecond;
  // The remainder of a negative count is negative: -1 splits into 0 and -1, which becomes second
  // -1 and 999999999 nanoseconds, the last nanosecond of 1969.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  }
  return format_timestamp(
      UtcInstant{std::chrono::sys_seconds{std::chrono::seconds{secs}}, static_cast<std::int32_t>(nanos)});
}

std::string format_timestamp(UtcInstant t) {
  if (t.seconds < kFirstDay) return format_parts(kFirstDay, 0, 0);
  if (t.seconds >= kDayAfterLast) return format_parts(kDayAfterLast - days{1}, 86399, kNanosPerSecond - 1);
  auto day = std::chrono::floor<days>(t.seconds);
  return format_parts(day, (t.seconds - day).count(), t.nanos);
}

Result<UtcInstant> parse_utc_instant(std::string_view text) {
  auto bad = [&](const char* what) {
    return make_error(std::string("invalid RFC 3339 timestamp: ") + what, ErrorKind::invalid_argument);
  };
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') || !read_digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, day)) {
    return bad("expected a date YYYY-MM-DD");
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return bad("expected 'T' between date and time");
  }
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, second)) {
    return bad("expected a time hh:mm:ss");
  }
  long long nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Later digits are counted but not added, so the fraction is cut rather than rounded and
      // cannot overflow.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad("expected fraction digits after '.'");
    // Scales a short fraction to nanoseconds: ".5" has one digit, so 5 is multiplied by ten eight
    // times and gives 500000000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') || !read_digits(text, pos, 2, om) || oh > 23 ||
        om > 59) {
      return bad("expected an offset +hh:mm");
    }
    // UTC is local time minus the offset, hence the subtraction below: 10:00:00+02:00 is 08:00:00
    // UTC, and "-05:30" gives -330 minutes.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return bad("expected 'Z' or an offset");
  }
  if (pos != text.size()) return bad("unexpected text after the offset");

  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  // Has to come before the conversion to sys_days, which expects a real date: 2023-02-29 stops
  // here.
  if (!ymd.ok()) return bad("no such date");
  // A leap second, written as 60, is refused as well.
  if (hour > 23 || minute > 59 || second > 59) return bad("no such time of day");

  // In seconds: nanoseconds since 1970 overflow before 1677 and after 2262.
  std::chrono::sys_seconds seconds = std::chrono::sys_days{ymd} + std::chrono::hours{hour} +
                                     std::chrono::minutes{minute} + std::chrono::seconds{second} -
                                     std::chrono::minutes{offset_minutes};
  return UtcInstant{seconds, static_cast<std::int32_t>(nanos)};
}

Result<Timestamp> parse_timestamp(std::string_view text) {
  ASSIGN_OR_RETURN(UtcInstant t, parse_utc_instant(text));
  const long long secs = t.seconds.time_since_epoch().count();
  if (secs < kFirstSecond || (secs == kFirstSecond && t.nanos < kFirstNanos) || secs > kLastSecond ||
      (secs == kLastSecond && t.nanos > kLastNanos)) {
    return make_error("invalid RFC 3339 timestamp: outside the years 1677 to 2262", ErrorKind::invalid_argument);
  }
  // Built from the second after a negative one: the first second itself, in
  // nanoseconds, is past the range.
  const long long carry = secs < 0 ? 1 : 0;
  // At the lower end, second -9223372037 with 145224192 nanoseconds gives -9223372036000000000
  // plus -854775808, exactly the lowest 64-bit value.
  return Timestamp{nanoseconds{(secs + carry) * kNanosPerSecond + (t.nanos - carry * kNanosPerSecond)}};
}

Timestamp timestamp_now() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string now_timestamp_text() {
  return format_timestamp(timestamp_now());
}

// The system clock can be set back or forward, so the difference of two results is not a reliable
// elapsed time.
int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace velmora
