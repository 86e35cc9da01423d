#!/usr/bin/python3
"""A stand-in for the desktop's file manager on the session bus: it owns org.freedesktop.FileManager1 and
appends each item it is asked to show (ShowItems), one URI a line, to the file named by its argument.
Prints "ready" once the name is owned; ends on SIGTERM."""
import sys

import dbus
import dbus.service

from session_service import serve

NAME = "org.freedesktop.FileManager1"


class FileManager(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/org/freedesktop/FileManager1")
        self.log = log

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        with open(self.log, "a", encoding="utf-8") as out:
            for uri in uris:
                out.write(str(uri) + "\n")

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowFolders(self, uris, startup_id):
        self.ShowItems(uris, startup_id)


def main():
    serve(NAME, lambda bus: FileManager(bus, sys.argv[1]))


if __name__ == "__main__":
    main()
