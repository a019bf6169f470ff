#pragma once
// Reading the client's request headers as the gateway does: a value is text
// only when every byte is a tab or lies in 0x20..0x7E; otherwise the header
// counts as absent. A repeated header is read by its first value.

#include <optional>
#include <string_view>

#include "http/http_types.h"

namespace velmora::proxy {

// Every byte a tab or in 0x20..0x7E (the empty text qualifies).
bool is_readable_header_value(std::string_view value);

// The first value of `name` (ASCII case-insensitive) when it is readable; none
// when the header is missing or its first value is not readable. The view
// points into `headers`.
std::optional<std::string_view> readable_header(const http::Headers& headers, std::string_view name);

}  // namespace velmora::proxy
