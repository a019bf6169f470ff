/*
 * Pins down the two pure mappings behind the tray icon: icon events to actions and menu ids to
 * actions. Of the icon events tested, only a left click on release opens the window, so one press
 * and release does not act twice. The menu test also fixes the order, ids and labels of the
 * entries, since the ids are what on_tray_menu_event receives.
 */
#include "platform/tray_events.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(TrayEvents, OnlyALeftClickOnReleaseShowsTheWindow) {
  using K = TrayIconEventKind;
  using B = TrayButton;
  using S = TrayButtonState;
  struct Case {
    TrayIconEvent event;
    TrayAction action;
  };
  const Case cases[] = {
      {{K::click, B::left, S::up}, TrayAction::show_window}, {{K::click, B::left, S::down}, TrayAction::none},
      {{K::click, B::right, S::up}, TrayAction::none},       {{K::click, B::right, S::down}, TrayAction::none},
      {{K::click, B::middle, S::up}, TrayAction::none},      {{K::double_click, B::left, S::up}, TrayAction::none},
      {{K::enter, B::left, S::up}, TrayAction::none},        {{K::move, B::left, S::up}, TrayAction::none},
      {{K::leave, B::left, S::up}, TrayAction::none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(on_tray_icon_event(c.event), c.action)
        << static_cast<int>(c.event.kind) << "/" << static_cast<int>(c.event.button) << "/"
        << static_cast<int>(c.event.state);
  }
}

TEST(TrayEvents, MenuItemsInOrderAndUnknownIdsDoNothing) {
  ASSERT_EQ(kTrayMenu.size(), 2u);
  EXPECT_EQ(kTrayMenu[0].id, "show");
  EXPECT_EQ(kTrayMenu[0].label, "Open Velmora");
  EXPECT_EQ(kTrayMenu[1].id, "safe-quit");
  EXPECT_EQ(kTrayMenu[1].label, "Quit Velmora (restore agents)");
  EXPECT_EQ(on_tray_menu_event("show"), TrayAction::show_window);
  EXPECT_EQ(on_tray_menu_event("safe-quit"), TrayAction::safe_quit);
  // Near misses in case, spacing and length: ids must match exactly, without trimming.
  for (const char* other : {"", "Show", "quit", "safe-quit ", "show\n"}) {
    EXPECT_EQ(on_tray_menu_event(other), TrayAction::none) << other;
  }
}

}  // namespace
}  // namespace velmora::platform
