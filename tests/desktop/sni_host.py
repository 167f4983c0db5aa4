#!/usr/bin/python3
"""A stand-in StatusNotifier watcher and host on the test's session bus.

It owns org.kde.StatusNotifierWatcher, says a host is present (with
--no-host: that none is, until told), and waits for an item to register.
With --hold-answers it keeps each question whether a host is there
unanswered (printing "held") until told to answer.
Then it takes commands on standard input, one a line:
  layout           prints "layout <json>" with the item's dbusmenu tree
  click <label>    sends the "clicked" event to the entry with that label
  host on|off      a host registers or leaves, as a panel that starts or
                   ends does; prints "host on" or "host off" once signalled
  answer           answers the held questions, holds no more; prints
                   "answered <count>" once the answers are sent
Output lines: "ready", "item <bus name> <path>", "layout ...", "clicked <id>",
"host on|off", "asked yes|no" (an item asked whether a host is there),
"held", "answered <count>", "error <text>"."""

import json
import sys
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Watcher(dbus.service.Object):
    def __init__(self, bus, host, hold):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []
        self.item = None
        self.host = host
        self.hold = hold
        self.held = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        self.item = (name, path)
        self.items.append(name + path)
        self.StatusNotifierItemRegistered(name + path)
        say("item %s %s" % (name, path))

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostUnregistered(self):
        pass

    def set_host(self, present):
        self.host = present
        if present:
            self.StatusNotifierHostRegistered()
        else:
            self.StatusNotifierHostUnregistered()

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v",
                         async_callbacks=("reply", "fail"))
    def Get(self, interface, prop, reply, fail):
        value = self.GetAll(interface)[prop]
        if prop == "IsStatusNotifierHostRegistered":
            if self.hold:
                self.held.append((reply, value))
                say("held")
                return
            say("asked %s" % ("yes" if self.host else "no"))
        reply(value)

    def answer(self):
        held, self.held, self.hold = self.held, [], False
        for reply, value in held:
            reply(value)
        self.bus.flush()
        say("answered %d" % len(held))

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(self.host),
                "ProtocolVersion": dbus.Int32(0)}

    def menu(self):
        name, path = self.item
        item = self.bus.get_object(name, path)
        menu_path = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        return self.bus.get_object(name, menu_path)


def plain(node):
    ident, props, children = node
    out = {"id": int(ident)}
    for key in ("label", "enabled", "visible", "type", "toggle-type", "toggle-state", "children-display"):
        if key in props:
            value = props[key]
            out[key] = bool(value) if isinstance(value, dbus.Boolean) else (
                int(value) if isinstance(value, (dbus.Int32, dbus.UInt32)) else str(value))
    out["children"] = [plain(c) for c in children]
    return out


def find(node, label):
    if node.get("label") == label:
        return node["id"]
    for child in node["children"]:
        found = find(child, label)
        if found is not None:
            return found
    return None


def layout(watcher):
    _, root = watcher.menu().GetLayout(0, -1, dbus.Array([], signature="s"),
                                       dbus_interface="com.canonical.dbusmenu")
    return plain(root)


def commands(watcher, loop):
    for raw in sys.stdin:
        words = raw.rstrip("\n").split(" ", 1)

        def run(words=words):
            try:
                if words[0] == "layout":
                    say("layout " + json.dumps(layout(watcher)))
                elif words[0] == "click":
                    ident = find(layout(watcher), words[1])
                    if ident is None:
                        say("error no entry labelled %r" % words[1])
                    else:
                        watcher.menu().Event(dbus.Int32(ident), "clicked", dbus.Int32(0, variant_level=1),
                                             dbus.UInt32(0), dbus_interface="com.canonical.dbusmenu")
                        say("clicked %d" % ident)
                elif words[0] == "answer":
                    watcher.answer()
                elif words[0] == "host" and words[1:] in (["on"], ["off"]):
                    watcher.set_host(words[1] == "on")
                    say("host " + words[1])
            except Exception as e:  # reported to the test, which fails on it
                say("error %s" % e)
            return False
        GLib.idle_add(run)
    GLib.idle_add(loop.quit)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, "--no-host" not in sys.argv[1:], "--hold-answers" in sys.argv[1:])
    name = dbus.service.BusName(WATCHER, bus)  # kept: dropping it gives the name up
    loop = GLib.MainLoop()
    threading.Thread(target=commands, args=(watcher, loop), daemon=True).start()
    say("ready")
    loop.run()
    del name


if __name__ == "__main__":
    main()
