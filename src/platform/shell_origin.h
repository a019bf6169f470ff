#pragma once
// The origin under which the desktop shell's window loads the web interface.
// The gateway's CORS list allows it beside "http://localhost".

#include <string_view>

namespace velmora::platform {

inline constexpr std::string_view kDesktopShellOrigin = "http://127.0.0.1";

}  // namespace velmora::platform
