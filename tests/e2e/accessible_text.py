#!/usr/bin/env python3
"""Prints what a screen reader finds shown in the windows of process PID over the accessibility
bus: one line per element on screen in document order, its name, a tab, and its text when it
holds one. Exits 1 when the process shows nothing there."""
import sys

import dbus

ACCESSIBLE = "org.a11y.atspi.Accessible"
PROPERTIES = "org.freedesktop.DBus.Properties"
STATE_SHOWING = 25


def a11y_bus():
    session = dbus.SessionBus()
    address = session.get_object("org.a11y.Bus", "/org/a11y/bus").GetAddress(dbus_interface="org.a11y.Bus")
    return dbus.bus.BusConnection(str(address))


def one_line(text):
    return " ".join(str(text).split())


def walk(bus, name, path, out, depth=0):
    if depth > 60:
        return
    node = bus.get_object(name, path)
    label = node.Get(ACCESSIBLE, "Name", dbus_interface=PROPERTIES)
    text = ""
    try:
        if "org.a11y.atspi.Text" in node.GetInterfaces(dbus_interface=ACCESSIBLE):
            text = node.GetText(0, -1, dbus_interface="org.a11y.atspi.Text")
    except dbus.DBusException:
        pass
    states = node.GetState(dbus_interface=ACCESSIBLE)
    if states and int(states[0]) & (1 << STATE_SHOWING):
        out.append(one_line(label) + "\t" + one_line(text))
    for child_name, child_path in node.GetChildren(dbus_interface=ACCESSIBLE):
        walk(bus, str(child_name), str(child_path), out, depth + 1)


def main():
    pid = int(sys.argv[1])
    bus = a11y_bus()
    daemon = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    registry = bus.get_object("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")
    out = []
    for app_name, app_path in registry.GetChildren(dbus_interface=ACCESSIBLE):
        try:
            if int(daemon.GetConnectionUnixProcessID(app_name, dbus_interface="org.freedesktop.DBus")) != pid:
                continue
            walk(bus, str(app_name), str(app_path), out)
        except dbus.DBusException:
            continue
    for line in out:
        print(line)
    return 0 if out else 1


if __name__ == "__main__":
    sys.exit(main())
