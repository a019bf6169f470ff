#pragma once
// Reading the upstream's Retry-After header into a cooldown delay.
//
// Accepted values: an unsigned decimal number of seconds (optional leading "+",
// fitting in 64 bits, nothing else), or an RFC 2822 date such as the HTTP
// IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT" (the obsolete RFC 850 and asctime
// forms are not dates here). A date gives the seconds from now until it, at
// least 1. Anything else (non-ASCII, malformed) is no delay. The 1..3600 clamp is
// applied where the delay is used, not here. Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/http_types.h"

namespace velmora::routing {

// The delay of the first header named "retry-after" (case-insensitive) of a
// response head as the outbound client returns it, with the current UTC time as
// Unix seconds. Reads the headers in place.
std::optional<std::uint64_t> parse_retry_after(const http::Headers& headers, std::int64_t now_unix_seconds);
// The same at the current system time.
std::optional<std::uint64_t> parse_retry_after(const http::Headers& headers);

// The delay of one header value.
std::optional<std::uint64_t> parse_retry_after_value(std::string_view value, std::int64_t now_unix_seconds);

// An RFC 2822 date and time as Unix seconds, or none when `text` is not one.
// Optional day-of-week (which must agree with the date), 1-2 digit day, month
// name, year (2 or 3 digits read by the RFC's obsolete-year rule), hh:mm[:ss], and
// a numeric zone or one of UT, GMT, EST, EDT, CST, CDT, MST, MDT, PST, PDT.
std::optional<std::int64_t> parse_rfc2822_date(std::string_view text);

}  // namespace velmora::routing
