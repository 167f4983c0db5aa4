#!/usr/bin/python3
"""Test helper: types into the focused window the way a user does, with
XTest key events. Arguments are steps: "ctrl+l" presses Control and L,
"Return" and other key names press that key, anything else after "text:"
is typed letter by letter (ASCII).
    type_keys.py STEP..."""

import ctypes
import sys
import time

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
display = x11.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")

NAMES = {"/": "slash", ".": "period", "-": "minus", "_": "underscore", " ": "space"}


def code(name):
    keysym = x11.XStringToKeysym(name.encode())
    if not keysym:
        sys.exit("unknown key " + name)
    return x11.XKeysymToKeycode(display, keysym)


def press(names):
    codes = [code(n) for n in names]
    shift = code("Shift_L")
    for c in codes:
        xtst.XTestFakeKeyEvent(display, c, True, 0)
    for c in reversed(codes):
        xtst.XTestFakeKeyEvent(display, c, False, 0)
    x11.XFlush(display)
    time.sleep(0.02)
    del shift


for step in sys.argv[1:]:
    if step.startswith("text:"):
        for ch in step[5:]:
            if ch == "_":
                press(["Shift_L", "minus"])
            elif ch.isupper():
                press(["Shift_L", ch.lower()])
            else:
                press([NAMES.get(ch, ch)])
    else:
        press([("Control_L" if p == "ctrl" else p) for p in step.split("+")])
