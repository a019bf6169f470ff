/*
 * Turns a Retry-After value into a delay in seconds. The value is first tried as plain digits and,
 * if it holds anything else, as a date whose Unix time minus the caller's current time gives the
 * delay. The date parser moves one cursor from left to right and gives up at the first required
 * piece that does not match. Day, time and weekday are checked against each other only after the
 * whole text has been consumed.
 */
#include "routing/health/retry_after.h"

#include <array>
#include <limits>

#include "common/text.h"
#include "common/timestamp.h"
#include "http/header_text.h"

namespace velmora::routing {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_space(char c) {
  return c == ' ' || c == '\t';
}

// Days since 1970-01-01 of a proleptic Gregorian date (Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end and January and February belong
  // to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4
  // * 146097 + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted to round down: January of year 0
  // gives y = -1, era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` must be 1..12, as it indexes the table unchecked; the parser derives it from a matched month
// name.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && is_leap(y)) ? 29 : kDays[m - 1];
}

// The order matters: the index is compared with a computed weekday in which Sunday is 0.
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the date text. Every reader returns false without a match.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : s_(text) {}

  bool at_end() const { return pos_ == s_.size(); }
  // The '\0' at the end is neither a digit nor a character the parser asks for, so callers need no
  // separate end test.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  // Skips white space; returns whether there was any.
  bool skip_space() {
    const std::size_t start = pos_;
    while (!at_end() && is_space(s_[pos_])) ++pos_;
    return pos_ != start;
  }

  bool literal(char c) {
    // A mismatch leaves the cursor where it was, which lets the parser test for optional
    // characters.
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // 1..max_digits decimal digits; returns the count read (0: none).
  std::size_t digits(std::size_t max_digits, std::int64_t& out) {
    std::size_t n = 0;
    out = 0;
    // Reading stops at the limit without looking further, so the caller must reject a surplus
    // digit itself. The limit also keeps `out` small; four digits give at most 9999.
    while (n < max_digits && is_digit(peek())) {
      out = out * 10 + (s_[pos_] - '0');
      ++pos_;
      ++n;
    }
    return n;
  }

  // A run of ASCII letters.
  std::string_view word() {
    const std::size_t start = pos_;
    while (!at_end() && ((s_[pos_] >= 'A' && s_[pos_] <= 'Z') || (s_[pos_] >= 'a' && s_[pos_] <= 'z'))) {
      ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  std::size_t pos() const { return pos_; }
  void reset(std::size_t pos) { pos_ = pos; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

template <std::size_t N>
std::optional<unsigned> index_of(const std::array<std::string_view, N>& names, std::string_view w) {
  for (std::size_t i = 0; i < N; ++i) {
    // The whole word must match, so "Sunday" and "June" are not found, and neither is an empty
    // word.
    if (ascii_iequals(names[i], w)) return static_cast<unsigned>(i);
  }
  return std::nullopt;
}

// Offset in minutes east of UTC of a zone token.
std::optional<std::int64_t> zone_offset_minutes(DateReader& r) {
  const char sign = r.peek();
  if (sign == '+' || sign == '-') {
    r.literal(sign);
    std::int64_t hhmm = 0;
    // Exactly four digits are needed because they are split by position: "+0530" reads as 530,
    // which gives 5 * 60 + 30 = 330 minutes.
    if (r.digits(4, hhmm) != 4) return std::nullopt;
    const std::int64_t minutes = hhmm % 100;
    if (minutes > 59) return std::nullopt;
    const std::int64_t offset = (hhmm / 100) * 60 + minutes;
    return sign == '+' ? offset : -offset;
  }
  const std::string_view name = r.word();
  struct Named {
    std::string_view name;
    std::int64_t hours;
  };
  static constexpr std::array<Named, 10> kZones = {{{"UT", 0},
                                                    {"GMT", 0},
                                                    {"EST", -5},
                                                    {"EDT", -4},
                                                    {"CST", -6},
                                                    {"CDT", -5},
                                                    {"MST", -7},
                                                    {"MDT", -6},
                                                    {"PST", -8},
                                                    {"PDT", -7}}};
  for (const Named& z : kZones) {
    if (ascii_iequals(z.name, name)) return z.hours * 60;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse_rfc2822_date(std::string_view text) {
  DateReader r(text);
  r.skip_space();

  // [day-of-week ","]
  std::optional<unsigned> weekday;
  {
    const std::size_t start = r.pos();
    const std::string_view w = r.word();
    if (!w.empty()) {
      // A leading word has to be a day name followed by a comma, so a text that starts with the
      // month is refused here.
      weekday = index_of(kDayNames, w);
      if (!weekday) return std::nullopt;
      r.skip_space();
      if (!r.literal(',')) return std::nullopt;
      r.skip_space();
    } else {
      r.reset(start);
    }
  }

  std::int64_t day = 0;
  if (r.digits(2, day) == 0) return std::nullopt;
  if (!r.skip_space()) return std::nullopt;

  const std::optional<unsigned> month_index = index_of(kMonthNames, r.word());
  if (!month_index) return std::nullopt;
  const unsigned month = *month_index + 1;
  if (!r.skip_space()) return std::nullopt;

  std::int64_t year = 0;
  const std::size_t year_digits = r.digits(4, year);
  // Refuses one-digit years, and a fifth digit that the reader left behind.
  if (year_digits < 2 || is_digit(r.peek())) return std::nullopt;
  // 49 becomes 2049, 50 becomes 1950 and 94 becomes 1994; the three-digit 100 becomes 2000.
  if (year_digits == 2) year += year < 50 ? 2000 : 1900;
  if (year_digits == 3) year += 1900;
  if (!r.skip_space()) return std::nullopt;

  std::int64_t hour = 0, minute = 0, second = 0;
  if (r.digits(2, hour) != 2 || !r.literal(':') || r.digits(2, minute) != 2) return std::nullopt;
  // Seconds are optional, but once the second colon has been consumed two digits must follow.
  // Without it `second` stays 0.
  if (r.literal(':') && r.digits(2, second) != 2) return std::nullopt;
  if (!r.skip_space()) return std::nullopt;

  const std::optional<std::int64_t> offset = zone_offset_minutes(r);
  if (!offset) return std::nullopt;
  r.skip_space();
  if (!r.at_end()) return std::nullopt;

  if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
  // Second 60 admits a leap second; 23:59:60 yields the same Unix time as 00:00:00 of the next
  // day.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

  const std::int64_t days = days_from_civil(year, month, static_cast<unsigned>(day));
  // The added 7 keeps the remainder from going negative before 1970: 1969-12-31 is day -1, and (-1
  // + 7 + 4) % 7 is 3, a Wednesday.
  if (weekday) {
    // 1970-01-01 was a Thursday (index 4).
    const std::int64_t dow = ((days % 7) + 7 + 4) % 7;
    if (dow != static_cast<std::int64_t>(*weekday)) return std::nullopt;
  }
  // An eastern zone is ahead of UTC, so its offset is subtracted: 12:00 +0530 is 06:30 UTC. "Sun,
  // 06 Nov 1994 08:49:37 GMT" is day 9075 plus 31777 seconds, which makes 784111777.
  return days * 86400 + hour * 3600 + minute * 60 + second - *offset * 60;
}

std::optional<std::uint64_t> parse_retry_after_value(std::string_view value, std::int64_t now_unix_seconds) {
  if (!http::is_readable_header_text(value)) return std::nullopt;

  std::string_view number = value;
  // Only one sign is dropped. A lone "+" leaves no digits and falls through to the date parser,
  // which refuses it.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (!number.empty()) {
    std::uint64_t seconds = 0;
    bool all_digits = true;
    bool overflow = false;
    for (char c : number) {
      if (!is_digit(c)) {
        all_digits = false;
        break;
      }
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Checked before multiplying, since the product would wrap unnoticed. After
      // 1844674407370955161 a final 5 still fits in 64 bits, but a 6 does not. The loop goes on
      // after an overflow to learn whether the rest is digits too.
      if (seconds > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      seconds = seconds * 10 + d;
    }
    // "0" is returned as 0, unlike a date, which gives at least 1.
    if (all_digits && !overflow) return seconds;
    if (all_digits) return std::nullopt;  // digits only, but too large: not a date either
  }

  const std::optional<std::int64_t> at = parse_rfc2822_date(value);
  if (!at) return std::nullopt;
  std::int64_t diff = 0;
  // Overflow needs operands of opposite sign, so comparing them tells a date far in the past (1)
  // from one far in the future (the maximum).
  if (__builtin_sub_overflow(*at, now_unix_seconds, &diff)) {
    // Only an absurd clock gets here; a date before it has passed.
    return *at < now_unix_seconds ? 1 : std::numeric_limits<std::uint64_t>::max();
  }
  return diff <= 1 ? 1 : static_cast<std::uint64_t>(diff);
}

std::optional<std::uint64_t> parse_retry_after(const http::Headers& headers, std::int64_t now_unix_seconds) {
  const std::string* value = http::find_header(headers, "retry-after");
  if (value == nullptr) return std::nullopt;
  return parse_retry_after_value(*value, now_unix_seconds);
}

std::optional<std::uint64_t> parse_retry_after(const http::Headers& headers) {
  // Dropping the milliseconds rounds the current time down, so a date's delay can come out up to a
  // second long but not short.
  return parse_retry_after(headers, unix_millis_now() / 1000);
}

}  // namespace velmora::routing
