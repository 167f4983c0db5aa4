#!/usr/bin/python3
"""Test helper: a recording org.freedesktop.FileManager1 on the session bus.
Prints "ready" once it owns the name, then one line per call:
"ShowItems <uri> ..." or "ShowFolders <uri> ...". Runs until killed."""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.FileManager1"


class FileManager(dbus.service.Object):
    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        print("ShowItems " + " ".join(uris), flush=True)

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowFolders(self, uris, startup_id):
        print("ShowFolders " + " ".join(uris), flush=True)


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
owned = dbus.service.BusName(NAME, bus)
FileManager(bus, "/org/freedesktop/FileManager1")
print("ready", flush=True)
GLib.MainLoop().run()
