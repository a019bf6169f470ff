#pragma once
// Decimal number text to double, shared by the JSON5 and YAML readers.
// Locale-independent (std::from_chars), unlike strtod.

#include <optional>
#include <string_view>

namespace velmora::agents {

// `text` is an unsigned decimal literal: digits with an optional "." (digits
// may be missing on either side, not both) and an optional exponent. A value
// beyond a double's range is infinity, one below it zero. nullopt when `text`
// is not such a literal.
std::optional<double> decimal_to_double(std::string_view text);

}  // namespace velmora::agents
