/*
 * Turns an unsigned decimal literal into a double in three steps: check the grammar, pad the text
 * with a zero where from_chars needs one, and convert. When from_chars reports the value as out of
 * range, the literal's own digits decide between infinity and zero.
 */
#include "agents/formats/number_text.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

namespace velmora::agents {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// When a double cannot hold the literal: overflow or underflow, told apart by
// the decimal position of the first significant digit.
double out_of_range_value(std::string_view text) {
  long long exponent = 0;
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exp_text = text.substr(e + 1);
    const bool negative = !exp_text.empty() && exp_text[0] == '-';
    if (!exp_text.empty() && (exp_text[0] == '-' || exp_text[0] == '+')) exp_text.remove_prefix(1);
    // The cap keeps a very long exponent from overflowing. The characters are known to be digits,
    // since the grammar was checked before.
    for (char c : exp_text) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  const std::size_t dot = mantissa.find('.');
  const std::string_view int_part = mantissa.substr(0, dot);
  const std::string_view frac_part = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  long long magnitude;
  // magnitude is the p for which the value lies in [10^(p-1), 10^p). For 1e400 it is 400 + 1 =
  // 401, giving infinity; for 0.001e-400 the first nonzero decimal has index 2, so it is -400 - 2
  // = -402, giving zero.
  if (std::size_t lead = int_part.find_first_not_of('0'); lead != std::string_view::npos) {
    magnitude = exponent + static_cast<long long>(int_part.size() - lead);
  } else if (std::size_t first = frac_part.find_first_not_of('0'); first != std::string_view::npos) {
    magnitude = exponent - static_cast<long long>(first);
  } else {
    return 0.0;
  }
  return magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

bool is_decimal_literal(std::string_view text) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  // Digits on both sides count together, so "5." and ".5" pass and a lone point fails.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == text.size();
}

}  // namespace

std::optional<double> decimal_to_double(std::string_view text) {
  if (!is_decimal_literal(text)) return std::nullopt;
  // from_chars wants a digit on both sides of the point.
  std::string normal;
  normal.reserve(text.size() + 2);
  // text is not empty here, as the grammar needs a digit. ".5" becomes "0.5", and below "5.e3"
  // becomes "5.0e3".
  if (text[0] == '.') normal += '0';
  for (std::size_t i = 0; i < text.size(); ++i) {
    normal += text[i];
    if (text[i] == '.' && (i + 1 == text.size() || !is_digit(text[i + 1]))) normal += '0';
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), v);
  // from_chars leaves v unchanged in this case, so the text has to be examined again.
  if (ec == std::errc::result_out_of_range) return out_of_range_value(normal);
  if (ec != std::errc() || ptr != normal.data() + normal.size()) return std::nullopt;
  return v;
}

}  // namespace velmora::agents
