/*
 * Builds a frameless GTK window around a WebKit view, with an optional tray entry, and turns
 * toolkit signals into the owner's callbacks. create() makes the window, the view and the tray in
 * that order, storing their objects in one Impl whose address is handed to the signal handlers.
 * Those handlers record the tray connection, the maximized state and the last button press there,
 * and the public window methods read them later. Work from other threads enters through post() and
 * runs in the main loop that run() drives. init_gtk has to succeed before create() is called.
 */
#include "platform/gtk_desktop.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <utility>

#include "platform/atomic_replace.h"
#include "platform/data_dir.h"

namespace velmora::platform {
namespace {

// One copy serves two uses: it is decoded in memory for the window and status icons, and written
// to disk for the indicator, which looks its icon up by name.
const unsigned char kTrayIconPng[] = {
#include "platform/tray_icon_png.inc"
};
// Has no extension because the indicator takes an icon name, not a file name. build_tray appends
// ".png" for the file, and the two must agree or the icon is not found.
constexpr const char* kTrayIconName = "velmora-tray";

// A JavaScript string literal for `text`.
std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Through unsigned char, bytes from 0x80 up cannot turn negative and pass the u < 0x20 test.
    // They reach the last branch unchanged, so UTF-8 text keeps its encoding.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f || c == '<' || c == '>') {
      // '<' (60) becomes \x3c: four characters and a terminator, which fit in the eight bytes.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The prefixes are compared exactly, so targets with other schemes, such as file or mailto, are
// not passed to open_external.
bool is_web_link(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://");
}

// The caller owns the returned reference and must drop it. Null means the bytes did not decode,
// and callers then go on without an image.
GdkPixbuf* tray_icon_pixbuf() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  gdk_pixbuf_loader_write(loader, kTrayIconPng, sizeof kTrayIconPng, nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  // The loader owns the pixbuf it hands out, so a reference is taken before the loader is
  // released; otherwise the caller would hold a freed object.
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

// Whether a StatusNotifierWatcher (the tray host's registry) is on the session bus.
bool status_notifier_watcher_present() {
  // Any failure counts as no watcher: no session bus, an error reply, or no answer within 2000 ms.
  // The calls block, so building the tray can be held up here.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

}  // namespace

// Signal handlers hold raw pointers to this object, so it has to stay at one address while they
// are connected. Passing the unique_ptr on moves the ownership, not the object.
struct GtkDesktop::Impl {
  DesktopSettings settings;
  DesktopCallbacks callbacks;
  GtkWidget* window = nullptr;
  // A child of the window, which releases it when destroyed; the destructor therefore does not
  // free it separately.
  WebKitWebView* view = nullptr;
  GtkWidget* menu = nullptr;
  AppIndicator* indicator = nullptr;
  GtkStatusIcon* status_icon = nullptr;  // the classic tray icon where no indicator host is
  GMainLoop* loop = nullptr;
  // Keeps a quit() that comes before run(). g_main_loop_run marks the loop as running again, so an
  // earlier g_main_loop_quit would be lost without this flag.
  bool quit_requested = false;
  // The state last reported by the indicator. It starts false, so before the first report a close
  // request minimizes the window unless a status icon is embedded.
  bool indicator_connected = false;
  bool maximized = false;
  // The view's last button press, where drags start from.
  bool have_press = false;
  guint press_button = 1;
  gint press_x = 0, press_y = 0;
  guint32 press_time = GDK_CURRENT_TIME;

  bool same_origin(std::string_view uri) const {
    // A prefix match alone is too loose: with an origin ending in port 808, a target on port 8080
    // starts with the same text. The next character is then '0', not '/', '?' or '#', so it is
    // refused.
    const std::string& origin = settings.origin;
    return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/' ||
                                       uri[origin.size()] == '?' || uri[origin.size()] == '#');
  }

  void tray_action(TrayAction action) {
    // `none` and an unset callback both end here, so the handlers can forward their lookup results
    // unchecked.
    if (action != TrayAction::none && callbacks.tray_action) callbacks.tray_action(action);
  }

  // A status icon object can exist while no tray displays it, hence the embedded check. The answer
  // can change at run time, so on_delete asks again at each close request.
  bool tray_host() const {
    return indicator_connected || (status_icon != nullptr && gtk_status_icon_is_embedded(status_icon));
  }
};

namespace {

using Impl = GtkDesktop::Impl;

// TRUE stops GTK's default handling, which would destroy the window. close_main_window() calls
// this directly with a null event, so the event must stay unused.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->tray_host()) {
    gtk_widget_hide(impl->window);
  } else {
    gtk_window_iconify(GTK_WINDOW(impl->window));
  }
  return TRUE;  // never closes
}

// The window manager can change the state as well, so the flag follows what is reported rather
// than what toggle_maximize() asked for.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<Impl*>(data)->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

// GTK's drag calls need the button, the root-window position and the time of a real press.
// start_move_drag() and start_resize_drag() receive no event of their own, so the values are kept
// here.
gboolean on_view_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->have_press = true;
  impl->press_button = event->button;
  impl->press_x = static_cast<gint>(event->x_root);
  impl->press_y = static_cast<gint>(event->y_root);
  impl->press_time = event->time;
  return FALSE;  // the page gets the press as well
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // A response decision is a different WebKit type without a navigation action, so it has to leave
  // before the cast below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A string_view must not be built from a null pointer, so a missing URI becomes an empty target,
  // which is_web_link rejects.
  const std::string_view target = uri != nullptr ? uri : "";
  // A new-window decision does not pass this test even for the same origin; it falls through and
  // is ignored.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && impl->same_origin(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Another origin never loads here, and no second window opens; a link the
  // user followed goes to the browser.
  const bool followed = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                        webkit_navigation_action_is_user_gesture(action);
  webkit_policy_decision_ignore(decision);
  // A clicked https link to another site is handed over, while a script's redirect without a user
  // gesture is just dropped. A same-origin link that wanted a new window is not sent to the
  // browser either.
  if (followed && is_web_link(target) && !impl->same_origin(target) && impl->callbacks.open_external) {
    impl->callbacks.open_external(std::string(target));
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // Null tells WebKit that no view was made for the request.
  return nullptr;
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  // TRUE marks the request as handled, so no default handler runs after the denial.
  return TRUE;
}

void on_menu_item(GtkMenuItem* item, gpointer data) {
  // build_tray attached this string to the item, which owns it; it must not be freed here.
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velmora-id"));
  static_cast<Impl*>(data)->tray_action(on_tray_menu_event(id != nullptr ? id : ""));
}

void on_indicator_connection(AppIndicator*, gboolean connected, gpointer data) {
  static_cast<Impl*>(data)->indicator_connected = connected;
}

// The classic tray icon AppIndicator falls back to: its events go through the
// same table as the indicator's.
Impl* g_fallback_owner = nullptr;  // main thread only; the one desktop

void on_status_activate(GtkStatusIcon*, gpointer data) {
  static_cast<Impl*>(data)->tray_action(on_tray_icon_event({TrayIconEventKind::click, TrayButton::left}));
}

void on_status_popup(GtkStatusIcon*, guint, guint32, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->tray_action(on_tray_icon_event({TrayIconEventKind::click, TrayButton::right}));
  gtk_menu_popup_at_pointer(GTK_MENU(impl->menu), nullptr);
}

// The indicator class passes only the indicator, so the desktop is found through g_fallback_owner.
// Impl keeps a borrowed pointer to the icon; the reference itself is dropped in
// unfallback_status_icon.
GtkStatusIcon* fallback_status_icon(AppIndicator*) {
  Impl* impl = g_fallback_owner;
  if (impl == nullptr) return nullptr;
  GdkPixbuf* pixbuf = tray_icon_pixbuf();
  GtkStatusIcon* icon = pixbuf != nullptr ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
  if (pixbuf != nullptr) g_object_unref(pixbuf);
  gtk_status_icon_set_tooltip_text(icon, impl->settings.title.c_str());
  gtk_status_icon_set_title(icon, impl->settings.title.c_str());
  g_signal_connect(icon, "activate", G_CALLBACK(on_status_activate), impl);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_status_popup), impl);
  impl->status_icon = icon;
  return icon;
}

void unfallback_status_icon(AppIndicator*, GtkStatusIcon* icon) {
  // The borrowed pointer is cleared before the unref, so tray_host() cannot query a destroyed
  // icon. The comparison leaves a different, newer icon in place.
  if (g_fallback_owner != nullptr && g_fallback_owner->status_icon == icon) g_fallback_owner->status_icon = nullptr;
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

gboolean on_exit_signal(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->callbacks.exit_signal) impl->callbacks.exit_signal();
  // Keeping the source lets a second signal be reported too, and leaves its id valid for run() to
  // remove.
  return G_SOURCE_CONTINUE;
}

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  // An exception must not unwind through GLib's C frames, so it is caught at this boundary.
  try {
    (*fn)();
  } catch (...) {
    // A posted task's failure stays with it.
  }
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, whether or not the task ran, so the function is
// freed exactly once and run_posted must not delete it.
void delete_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

Status build_window(Impl& impl) {
  const DesktopSettings& s = impl.settings;
  impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (impl.window == nullptr) return make_error("Could not create the main window");
  GtkWindow* window = GTK_WINDOW(impl.window);
  gtk_widget_set_name(impl.window, "main");
  gtk_window_set_title(window, s.title.c_str());
  gtk_window_set_role(window, "main");
  gtk_window_set_default_size(window, s.width, s.height);
  GdkGeometry geometry{};
  geometry.min_width = s.min_width;
  geometry.min_height = s.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // With no frame from the window manager, moving and resizing by mouse goes through
  // start_move_drag() and start_resize_drag().
  gtk_window_set_decorated(window, FALSE);
  // Transparent where a compositor can show it; opaque otherwise (Xvfb has none).
  GdkScreen* screen = gtk_widget_get_screen(impl.window);
  // The visual has to be chosen before the window is realized, which holds because create() shows
  // it only after all parts are built.
  if (gdk_screen_is_composited(screen)) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(impl.window, visual);
      gtk_widget_set_app_paintable(impl.window, TRUE);
    }
  }
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgba(0,0,0,0); }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(impl.window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  if (GdkPixbuf* icon = tray_icon_pixbuf()) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  g_signal_connect(impl.window, "delete-event", G_CALLBACK(on_delete), &impl);
  g_signal_connect(impl.window, "window-state-event", G_CALLBACK(on_window_state), &impl);
  return {};
}

Status build_view(Impl& impl) {
  const DesktopSettings& s = impl.settings;
  RETURN_IF_ERROR(create_private_directories(s.website_data, 0700));
  ::chmod(s.website_data.c_str(), 0700);
  const std::string data_dir = s.website_data.string();
  const std::string cache_dir = (s.website_data / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager, so the local one can go.
  g_object_unref(data);
  WebKitUserContentManager* content = webkit_user_content_manager_new();

  // The page's bridge object: top frame, this origin only (the check inside
  // covers the port, which the allow-list pattern does not name).
  const std::string host_pattern = "http://127.0.0.1/*";
  // WebKit reads this list up to the null entry.
  const char* allow[] = {host_pattern.c_str(), nullptr};
  // js_string keeps quotes and backslashes in the origin or token from ending their literals. The
  // property cannot be reassigned and its object is frozen, so page scripts cannot replace the
  // values; injection at document start puts it there before they run.
  const std::string source =
      "if (window.location.origin === " + js_string(s.origin) +
      ") { Object.defineProperty(window, \"__VELMORA__\", {value: Object.freeze({token: " + js_string(s.token) +
      ", window: true}), writable: false, configurable: false}); }";
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // The view takes its own references to the context and the content manager, so both local ones
  // are dropped below. The view's floating reference is taken over by gtk_container_add.
  impl.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  if (impl.view == nullptr) return make_error("Could not create the web view");
  WebKitSettings* settings = webkit_web_view_get_settings(impl.view);
  webkit_settings_set_enable_developer_extras(settings, s.developer_extras ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // WebKit paints an opaque background by default, which would cover the window's transparent one.
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(impl.view, &clear);

  g_signal_connect(impl.view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
  g_signal_connect(impl.view, "create", G_CALLBACK(on_create), &impl);
  g_signal_connect(impl.view, "permission-request", G_CALLBACK(on_permission), &impl);
  g_signal_connect(impl.view, "button-press-event", G_CALLBACK(on_view_press), &impl);
  gtk_container_add(GTK_CONTAINER(impl.window), GTK_WIDGET(impl.view));
  // Loading comes last, so that even the first navigation goes through on_decide_policy. That
  // handler admits it because the character after the origin is '/'.
  webkit_web_view_load_uri(impl.view, (s.origin + "/").c_str());
  return {};
}

Status build_tray(Impl& impl) {
  const DesktopSettings& s = impl.settings;
  impl.menu = gtk_menu_new();
  // A new menu has only a floating reference. Sinking it makes Impl an owner, and the destructor
  // releases that reference.
  g_object_ref_sink(impl.menu);
  GtkWidget* show_item = nullptr;
  for (const TrayMenuItem& item : kTrayMenu) {
    GtkWidget* widget = gtk_menu_item_new_with_label(std::string(item.label).c_str());
    // A string_view need not end in a null byte, so the id is copied by length. The copy belongs
    // to the item and is freed with it.
    g_object_set_data_full(G_OBJECT(widget), "velmora-id", g_strndup(item.id.data(), item.id.size()), g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(on_menu_item), &impl);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), widget);
    if (item.id == kTrayShow) show_item = widget;
  }
  gtk_widget_show_all(impl.menu);

  // The icon file lives in a private folder named as the indicator's icon theme path.
  RETURN_IF_ERROR(create_private_directories(s.runtime_dir, 0700));
  ::chmod(s.runtime_dir.c_str(), 0700);
  const std::filesystem::path icon_file = s.runtime_dir / (std::string(kTrayIconName) + ".png");
  ReplaceOptions mode;
  mode.mode = 0600;
  RETURN_IF_ERROR(
      replace_file_via_temp(icon_file, s.runtime_dir / (std::string(kTrayIconName) + ".png.tmp"),
                            std::string_view(reinterpret_cast<const char*>(kTrayIconPng), sizeof kTrayIconPng), mode));

  const bool watcher = status_notifier_watcher_present();
  // Must be set before the indicator can ask for a fallback, since fallback_status_icon finds the
  // desktop only through this pointer and gives no icon when it is null.
  g_fallback_owner = &impl;
  impl.indicator = app_indicator_new_with_path(std::string(kTrayId).c_str(), kTrayIconName,
                                               APP_INDICATOR_CATEGORY_APPLICATION_STATUS, s.runtime_dir.c_str());
  if (impl.indicator == nullptr) return make_error("Could not create the tray icon");
  AppIndicatorClass* klass = APP_INDICATOR_GET_CLASS(impl.indicator);
  // These hooks sit on the class, not the instance, and are installed before the indicator is made
  // active below.
  klass->fallback = fallback_status_icon;
  klass->unfallback = unfallback_status_icon;
  g_signal_connect(impl.indicator, "connection-changed", G_CALLBACK(on_indicator_connection), &impl);
  app_indicator_set_title(impl.indicator, s.title.c_str());
  app_indicator_set_menu(impl.indicator, GTK_MENU(impl.menu));
  // A middle click on the indicator activates "Open Velmora".
  app_indicator_set_secondary_activate_target(impl.indicator, show_item);
  app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The early probe decides only this message. What a close request does depends on tray_host(),
  // which follows later changes.
  if (!watcher) std::fprintf(stderr, "%s\n", std::string(kNoTrayMessage).c_str());
  return {};
}

}  // namespace

// Names match exactly, in lower case: "ne" gives the north-east edge, while "NE" or "en" gives
// nothing.
std::optional<ResizeEdge> parse_resize_edge(std::string_view text) {
  static constexpr std::pair<std::string_view, ResizeEdge> kEdges[] = {
      {"n", ResizeEdge::n},   {"s", ResizeEdge::s},   {"e", ResizeEdge::e},   {"w", ResizeEdge::w},
      {"ne", ResizeEdge::ne}, {"nw", ResizeEdge::nw}, {"se", ResizeEdge::se}, {"sw", ResizeEdge::sw},
  };
  for (const auto& [name, edge] : kEdges) {
    if (name == text) return edge;
  }
  return std::nullopt;
}

bool init_gtk(int* argc, char*** argv) {
  return gtk_init_check(argc, argv) == TRUE;
}

GtkDesktop::GtkDesktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<GtkDesktop>> GtkDesktop::create(DesktopSettings settings, DesktopCallbacks callbacks) {
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  impl->callbacks = std::move(callbacks);
  // A null context means the default one, which g_idle_add_full in post() also uses; that is why
  // posted functions run in this loop.
  impl->loop = g_main_loop_new(nullptr, FALSE);
  // Ownership passes to the desktop before anything is built, so an error return below runs the
  // destructor, whose null checks skip the parts not yet made.
  std::unique_ptr<GtkDesktop> desktop(new GtkDesktop(std::move(impl)));
  Impl& i = *desktop->impl_;
  RETURN_IF_ERROR(build_window(i));
  RETURN_IF_ERROR(build_view(i));
  if (i.settings.tray) RETURN_IF_ERROR(build_tray(i));
  gtk_widget_show_all(i.window);
  return desktop;
}

GtkDesktop::~GtkDesktop() {
  Impl& i = *impl_;
  // The indicator owns its fallback icon: its disposal calls unfallback.
  if (i.indicator != nullptr) g_object_unref(i.indicator);
  // Cleared only after the indicator is released, because unfallback_status_icon still needs the
  // owner to reset status_icon.
  if (g_fallback_owner == &i) g_fallback_owner = nullptr;
  if (i.window != nullptr) gtk_widget_destroy(i.window);
  if (i.menu != nullptr) g_object_unref(i.menu);
  if (i.loop != nullptr) g_main_loop_unref(i.loop);
}

void GtkDesktop::post(std::function<void()> fn) {
  // The priority is above GLib's usual idle level, so tasks do not wait behind redraws. Tasks
  // posted before run() stay queued until the loop starts.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), delete_posted);
}

void GtkDesktop::show_main_window() {
  GtkWindow* window = GTK_WINDOW(impl_->window);
  // A close request may have hidden the window or iconified it, so both are undone before it is
  // raised.
  gtk_widget_show(impl_->window);
  gtk_window_deiconify(window);
  gtk_window_present(window);
}

void GtkDesktop::close_main_window() {
  on_delete(impl_->window, nullptr, impl_.get());
}

void GtkDesktop::minimize() {
  gtk_window_iconify(GTK_WINDOW(impl_->window));
}

bool GtkDesktop::toggle_maximize() {
  GtkWindow* window = GTK_WINDOW(impl_->window);
  // The flag is updated by an event that arrives later, so GTK's own view is consulted as well.
  // The result is the state asked for, not one the window manager has confirmed.
  if (impl_->maximized || gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
    return false;
  }
  gtk_window_maximize(window);
  return true;
}

void GtkDesktop::start_move_drag() {
  const Impl& i = *impl_;
  // Before the first press there is no button, position or time to start a drag from, so the call
  // does nothing.
  if (!i.have_press) return;
  gtk_window_begin_move_drag(GTK_WINDOW(i.window), static_cast<gint>(i.press_button), i.press_x, i.press_y,
                             i.press_time);
}

void GtkDesktop::start_resize_drag(ResizeEdge edge) {
  const Impl& i = *impl_;
  if (!i.have_press) return;
  // Stands only if `edge` holds a value outside the enumerators; each named edge sets its own
  // below.
  GdkWindowEdge gdk_edge = GDK_WINDOW_EDGE_SOUTH_EAST;
  switch (edge) {
    case ResizeEdge::n:
      gdk_edge = GDK_WINDOW_EDGE_NORTH;
      break;
    case ResizeEdge::s:
      gdk_edge = GDK_WINDOW_EDGE_SOUTH;
      break;
    case ResizeEdge::e:
      gdk_edge = GDK_WINDOW_EDGE_EAST;
      break;
    case ResizeEdge::w:
      gdk_edge = GDK_WINDOW_EDGE_WEST;
      break;
    case ResizeEdge::ne:
      gdk_edge = GDK_WINDOW_EDGE_NORTH_EAST;
      break;
    case ResizeEdge::nw:
      gdk_edge = GDK_WINDOW_EDGE_NORTH_WEST;
      break;
    case ResizeEdge::se:
      gdk_edge = GDK_WINDOW_EDGE_SOUTH_EAST;
      break;
    case ResizeEdge::sw:
      gdk_edge = GDK_WINDOW_EDGE_SOUTH_WEST;
      break;
  }
  gtk_window_begin_resize_drag(GTK_WINDOW(i.window), gdk_edge, static_cast<gint>(i.press_button), i.press_x, i.press_y,
                               i.press_time);
}

bool GtkDesktop::has_tray_host() const {
  return impl_->tray_host();
}

void GtkDesktop::run() {
  Impl& i = *impl_;
  if (i.quit_requested) return;
  // Exit signals stay blocked in every other thread; the loop takes them here.
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  // The handlers are installed before the signals are unblocked. A signal already pending would
  // otherwise meet the default action and end the process.
  const guint sources[] = {g_unix_signal_add(SIGINT, on_exit_signal, &i),
                           g_unix_signal_add(SIGTERM, on_exit_signal, &i),
                           g_unix_signal_add(SIGHUP, on_exit_signal, &i)};
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  g_main_loop_run(i.loop);
  // Blocked again before the sources go, because GLib restores the default action when the last
  // source for a signal is removed.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (const guint source : sources) g_source_remove(source);
}

void GtkDesktop::quit() {
  // The flag is never reset, so any later run() returns at once.
  impl_->quit_requested = true;
  g_main_loop_quit(impl_->loop);
}

void* GtkDesktop::native_window() const {
  return impl_->window;
}
void* GtkDesktop::native_web_view() const {
  return impl_->view;
}

}  // namespace velmora::platform
