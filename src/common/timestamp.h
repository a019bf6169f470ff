#pragma once
// Wall-clock stamps as the stored records write them: RFC 3339 in UTC with the
// offset "+00:00" (never "Z") and a fraction of 3, 6 or 9 digits, the fewest
// that hold the value exactly, or none when the nanoseconds are zero. Texts of
// this form sort in time order, which the request-log queries rely on.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora {

// 64-bit nanoseconds since 1970: from 1677-09-21T00:12:43.145224192 to
// 2262-04-11T23:47:16.854775807.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// An instant of any year RFC 3339 can write (0000 to 9999, and an offset's
// worth past either end): whole seconds, which 64 bits hold for far longer,
// and the nanoseconds past them.
struct UtcInstant {
  std::chrono::sys_seconds seconds{};
  std::int32_t nanos = 0;  // 0 to 999999999

  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

// "2026-03-01T08:15:30.123456700+00:00". Cannot fail.
std::string format_timestamp(Timestamp t);
// The same form. An instant before year 0 is written as its first moment and
// one after year 9999 as its last nanosecond, so the text still sorts before,
// or after, every text of this form that a Timestamp can have.
std::string format_timestamp(UtcInstant t);

// Reads an RFC 3339 date and time: "YYYY-MM-DD", a separator "T", "t" or a
// space, "hh:mm:ss", optionally "." and one or more fraction digits (digits
// past the ninth are dropped), then "Z", "z" or a numeric offset "+hh:mm" /
// "-hh:mm". Returns the instant in UTC, or an error naming what was wrong.
// Every year from 0000 to 9999 reads.
Result<UtcInstant> parse_utc_instant(std::string_view text);

// parse_utc_instant as a Timestamp; an instant that a Timestamp cannot hold
// is refused (ErrorKind::invalid_argument), never wrapped around.
Result<Timestamp> parse_timestamp(std::string_view text);

// The system clock now, to the nanosecond where the clock provides it.
Timestamp timestamp_now();

// format_timestamp(timestamp_now()).
std::string now_timestamp_text();

// Milliseconds since the Unix epoch (UTC), as performance samples store them.
int64_t unix_millis_now();

}  // namespace velmora
