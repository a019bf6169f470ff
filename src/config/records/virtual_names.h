#pragma once
// The virtual model names that clients and agent catalogues use in place of a
// configured model: "velmora/auto", "velmora/model/<model id>" and
// "velmora/<route id>". Resolution lives in router/model_resolution.h.

#include <string_view>

namespace velmora::config {

inline constexpr std::string_view kVirtualPrefix = "velmora/";
inline constexpr std::string_view kVirtualModelPrefix = "velmora/model/";
inline constexpr std::string_view kAutoVirtualName = "velmora/auto";

}  // namespace velmora::config
