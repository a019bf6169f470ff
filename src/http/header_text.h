#pragma once
// How the gateway reads request header values as text: only a value whose every
// byte is a tab or lies in 0x20..0x7E counts, and of a repeated header only the
// first occurrence is looked at.

#include <string>
#include <string_view>

#include "http/http_types.h"

namespace velmora::http {

// Every byte a tab or in 0x20..0x7E (the empty value is readable).
bool is_readable_header_text(std::string_view value);

// The first value of `name` (case-insensitive) when it is readable text;
// nullptr when the header is absent or its first value is not readable.
const std::string* readable_header(const http::Headers& headers, std::string_view name);

// False when a value holds CR, LF or another control byte except tab (0x00..0x1F,
// 0x7F): such a request is refused before anything reads it.
bool header_values_are_safe(const http::Headers& headers);

}  // namespace velmora::http
