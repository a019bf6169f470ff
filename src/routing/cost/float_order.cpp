#include "routing/cost/float_order.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace velmora::routing {
namespace {

constexpr double kMedianFloor = 0.000001;

// Maps the bits of a double to a signed integer that orders like the total order.
std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  // Negative values: flip every bit but the sign, so more negative sorts lower.
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

}  // namespace

bool total_order_less(double a, double b) {
  return total_order_key(a) < total_order_key(b);
}

std::optional<double> upper_median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end(), total_order_less);
  return *mid;
}

double median_or_one(const std::vector<std::optional<double>>& values) {
  std::vector<double> known;
  known.reserve(values.size());
  for (const auto& v : values) {
    if (v) known.push_back(*v);
  }
  const std::optional<double> median = upper_median(std::move(known));
  if (!median) return 1.0;
  if (std::isnan(*median)) return kMedianFloor;
  return std::max(*median, kMedianFloor);
}

}  // namespace velmora::routing
