#!/usr/bin/python3
"""A stand-in for the desktop's tray on the session bus: it owns org.kde.StatusNotifierWatcher, as a panel
that shows tray icons does, and reports a registered host unless started with "--no-host" (a watcher whose
panel is gone). Prints "ready" once the name is owned, then "item <service>" for each icon that registers;
ends on SIGTERM."""
import sys

import dbus
import dbus.service

from session_service import serve

NAME = "org.kde.StatusNotifierWatcher"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Watcher(dbus.service.Object):
    def __init__(self, bus, host):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.host = host
        self.items = []

    @dbus.service.method(NAME, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names either its bus name or its object path on the sender's connection.
        full = sender + service if service.startswith("/") else service
        if full not in self.items:
            self.items.append(full)
            print("item " + full, flush=True)
            self.StatusNotifierItemRegistered(full)

    @dbus.service.method(NAME, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        self.host = True
        self.StatusNotifierHostRegistered()

    @dbus.service.signal(NAME, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(NAME, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(NAME, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(self.host),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        values = self.properties()
        if interface != NAME or name not in values:
            raise dbus.exceptions.DBusException("no property " + name, name="org.freedesktop.DBus.Error.UnknownProperty")
        return values[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties() if interface == NAME else {}


def main():
    serve(NAME, lambda bus: Watcher(bus, "--no-host" not in sys.argv[1:]))


if __name__ == "__main__":
    main()
