#pragma once
// The application's version, as the about box, the update check and the
// gateway's /health answer report it: the CMake project version.

#include <string_view>

namespace velmora {

std::string_view app_version();

}  // namespace velmora
