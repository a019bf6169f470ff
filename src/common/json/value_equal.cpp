/*
 * Compares two values recursively, settling integers before the type check and handing kinds
 * without a rule of their own to the library's operator==.
 */
#include "common/json/value_equal.h"

#include <cmath>
#include <cstdint>

namespace velmora::json {

namespace {

using nlohmann::json;

bool is_integer(const json& v) {
  return v.is_number_integer();
}  // signed or unsigned

bool integers_equal(const json& a, const json& b) {
  // The unsigned test comes first because 2^64-1 read as signed would turn into -1 and match a
  // stored -1.
  const bool a_neg = a.is_number_unsigned() ? false : a.get<std::int64_t>() < 0;
  const bool b_neg = b.is_number_unsigned() ? false : b.get<std::int64_t>() < 0;
  if (a_neg != b_neg) return false;
  if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

}  // namespace

bool json_values_equal(const json& a, const json& b) {
  // Signed 5 and unsigned 5 differ in type(), so this must precede the type comparison; 1 against
  // 1.0 fails here.
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both objects iterate in key order, so equal members line up; the size check keeps jt in
      // range.
      for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
        if (it.key() != jt.key() || !json_values_equal(it.value(), jt.value())) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace velmora::json
