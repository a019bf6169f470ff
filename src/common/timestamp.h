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

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2026-03-01T08:15:30.123456700+00:00". Cannot fail; for years 0 to 9999.
std::string format_timestamp(Timestamp t);

// Reads an RFC 3339 date and time: "YYYY-MM-DD", a separator "T", "t" or a
// space, "hh:mm:ss", optionally "." and one or more fraction digits (digits
// past the ninth are dropped), then "Z", "z" or a numeric offset "+hh:mm" /
// "-hh:mm". Returns the instant in UTC, or an error naming what was wrong.
Result<Timestamp> parse_timestamp(std::string_view text);

// The system clock now, to the nanosecond where the clock provides it.
Timestamp timestamp_now();

// format_timestamp(timestamp_now()).
std::string now_timestamp_text();

// Milliseconds since the Unix epoch (UTC), as performance samples store them.
int64_t unix_millis_now();

}  // namespace velmora
