#!/usr/bin/python3
"""Test helper: drags files onto a point of the screen the way a user does.

Shows a small GTK window at the top-left corner that offers the given paths
as text/uri-list, then moves the real pointer with XTest: press on the
window, move to X,Y in steps, release. Exits 0 when the drag ended with a
drop that the target accepted.
    drag_files.py X Y PATH...   (paths as bytes: any file name works; an
                                 http(s) address is offered as it is)"""

import ctypes
import os
import sys
import urllib.parse

target_x, target_y = int(sys.argv[1]), int(sys.argv[2])
uris = [p if p.startswith(("http://", "https://")) else "file://" + urllib.parse.quote(os.fsencode(p))
        for p in sys.argv[3:]]
sys.argv = sys.argv[:1]  # GTK reads the arguments as text: keep the paths away from it

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402
from gi.repository import Gdk  # noqa: E402

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
display = x11.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")

result = {"dropped": False}


def move(x, y):
    xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
    x11.XFlush(display)


def button(down):
    xtst.XTestFakeButtonEvent(display, 1, 1 if down else 0, 0)
    x11.XFlush(display)


def on_get(_widget, _context, selection, _info, _time):
    selection.set_uris(uris)


def on_end(_widget, context):
    GLib.timeout_add(300, Gtk.main_quit)


def on_failed(_widget, _context, _reason):
    result["dropped"] = False
    return False


window = Gtk.Window(title="drag source")
window.set_default_size(120, 120)
window.move(0, 0)
box = Gtk.EventBox()
box.add(Gtk.Label(label="files"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
box.connect("drag-data-get", on_get)
box.connect("drag-end", on_end)
box.connect("drag-failed", on_failed)
box.connect("drag-data-delete", lambda *a: None)


def steps():
    yield lambda: move(60, 60)
    yield lambda: button(True)
    n = 20
    for i in range(1, n + 1):
        x = 60 + (target_x - 60) * i // n
        y = 60 + (target_y - 60) * i // n
        yield (lambda x=x, y=y: move(x, y))
    for _ in range(5):  # let the target answer the motion
        yield lambda: move(target_x + 1, target_y)
        yield lambda: move(target_x, target_y)
    yield lambda: button(False)


plan = steps()


def tick():
    try:
        next(plan)()
        return True
    except StopIteration:
        result["dropped"] = True
        return False


def start():
    GLib.timeout_add(50, tick)
    return False


window.connect("map-event", lambda *a: GLib.timeout_add(500, start) and False)
GLib.timeout_add_seconds(30, Gtk.main_quit)
window.show_all()
Gtk.main()
sys.exit(0 if result["dropped"] else 1)
