#pragma once
// Precompiled for every library: the standard headers and nlohmann's json, which
// most translation units include.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
