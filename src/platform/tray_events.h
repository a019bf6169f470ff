#pragma once
// What the tray's menu items and icon events do, apart from the toolkit that
// reports them: the two menu items in their order, and which icon event shows
// the window (a left click, on release). Pure; thread-safe.

#include <array>
#include <string_view>

namespace velmora::platform {

struct TrayMenuItem {
  std::string_view id;
  std::string_view label;
};

inline constexpr std::string_view kTrayId = "velmora";
inline constexpr std::string_view kTrayTitle = "Velmora";
inline constexpr std::string_view kTrayShow = "show";
inline constexpr std::string_view kTraySafeQuit = "safe-quit";
inline constexpr std::array<TrayMenuItem, 2> kTrayMenu = {{
    {kTrayShow, "Open Velmora"},
    {kTraySafeQuit, "Quit Velmora (restore agents)"},
}};

enum class TrayButton { left, right, middle };
enum class TrayIconEventKind { click, double_click, enter, move, leave };
enum class TrayButtonState { up, down };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::click;
  TrayButton button = TrayButton::left;
  TrayButtonState state = TrayButtonState::up;
};

enum class TrayAction { none, show_window, safe_quit };

// A left click reported on release shows the window; every other icon event
// does nothing (the menu opens on a right click by itself).
TrayAction on_tray_icon_event(const TrayIconEvent& event);

// "show" shows the window, "safe-quit" quits safely, any other id does nothing.
TrayAction on_tray_menu_event(std::string_view id);

}  // namespace velmora::platform
