#pragma once
// Equality of JSON values that keeps integers and floats apart: 1 and 1.0 are
// different values (nlohmann's operator== calls them equal). Used where a
// configuration value is compared with the one written earlier, so a user's
// change from 1 to 1.0 counts as a change.

#include <nlohmann/json.hpp>

namespace velmora::json {

// Same type and value, recursively. Integers compare by value whether stored
// signed or unsigned (5 == 5u, -1 != 2^64-1); floats compare as doubles, with
// NaN equal to NaN so that an unchanged value always equals itself; object
// members compare by key.
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace velmora::json
