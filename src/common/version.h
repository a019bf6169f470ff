#pragma once
// The application's version, as the about box, the update check and the
// gateway's /health answer report it.

#include <string_view>

namespace velmora {

inline constexpr std::string_view kAppVersion = "0.1.7";

}  // namespace velmora
