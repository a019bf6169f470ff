/*
 * Maps tray input to an action and keeps no state; carrying the action out is left to the caller.
 */
#include "platform/tray_events.h"

namespace velmora::platform {

TrayAction on_tray_icon_event(const TrayIconEvent& event) {
  const bool left_release =
      event.kind == TrayIconEventKind::click && event.button == TrayButton::left && event.state == TrayButtonState::up;
  return left_release ? TrayAction::show_window : TrayAction::none;
}

// Ids are compared exactly, so "Show" gives none.
TrayAction on_tray_menu_event(std::string_view id) {
  if (id == kTrayShow) return TrayAction::show_window;
  if (id == kTraySafeQuit) return TrayAction::safe_quit;
  return TrayAction::none;
}

}  // namespace velmora::platform
