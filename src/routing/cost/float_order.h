#pragma once
// Medians and comparisons over 64-bit floats in their IEEE total order, so that
// sorting keys that may hold NaN stays well defined.

#include <optional>
#include <vector>

namespace velmora::routing {

// a < b in the IEEE 754 total order (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
bool total_order_less(double a, double b);

// The element at zero-based index n / 2 of the values sorted ascending in the
// total order (for four values the third smallest); none for an empty list.
std::optional<double> upper_median(std::vector<double> values);

// The upper median of the present values, at least 0.000001 (a NaN median gives
// 0.000001); 1.0 when no value is present. Baseline of the balanced score.
double median_or_one(const std::vector<std::optional<double>>& values);

}  // namespace velmora::routing
