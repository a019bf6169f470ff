#!/usr/bin/env python3
"""A StatusNotifierWatcher on the session bus, as a tray host would run it.

Prints "ready" once it owns the name; for each item that registers, "item
id=.. title=.. menu=.." and then "menu LABEL|LABEL" (the dbusmenu's top level,
in order). SIGUSR1 clicks the first menu entry, SIGUSR2 the second.
"""
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
entries = []  # (bus name, menu path, [ids])


def say(text):
    print(text, flush=True)


def read_menu(name, path, tries=50):
    try:
        menu = dbus.Interface(bus.get_object(name, path), MENU)
        _, layout = menu.GetLayout(0, -1, ["label"])
        children = [(int(c[0]), str(c[1].get("label", ""))) for c in layout[2]]
    except dbus.DBusException:
        children = []
    if len(children) < 2 and tries > 0:
        GLib.timeout_add(100, lambda: read_menu(name, path, tries - 1) and False)
        return False
    entries.append((name, path, [i for i, _ in children]))
    say("menu " + "|".join(label for _, label in children))
    return False


def click(index):
    if not entries:
        return
    name, path, ids = entries[-1]
    menu = dbus.Interface(bus.get_object(name, path), MENU)
    menu.Event(dbus.Int32(ids[index]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))


class Watcher(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        self.items.append(name + path)
        self.StatusNotifierItemRegistered(name + path)
        GLib.idle_add(lambda: self.inspect(name, path) and False)

    def inspect(self, name, path):
        props = dbus.Interface(bus.get_object(name, path), "org.freedesktop.DBus.Properties")
        p = props.GetAll(ITEM)
        say("item id=%s title=%s menu=%s" % (p.get("Id"), p.get("Title"), p.get("Menu")))
        read_menu(name, str(p.get("Menu")))
        return False

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": True,
            "ProtocolVersion": dbus.Int32(0),
        }


watcher = Watcher()
name = dbus.service.BusName(WATCHER, bus)
loop = GLib.MainLoop()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lambda: click(0) or True)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, lambda: click(1) or True)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
say("ready")
loop.run()
sys.exit(0)
