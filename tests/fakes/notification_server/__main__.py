"""A desktop notification server (org.freedesktop.Notifications) on the
session bus named by DBUS_SESSION_BUS_ADDRESS, written with dbus-python.

    /usr/bin/python3 -m notification_server --log FILE

Appends every call as one JSON line to FILE ({"method", "args"}) and prints
"ready" once it owns its name. Notify returns the replaced id, or a new one."""

import argparse
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus, log_path):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.log_path = log_path
        self.next_id = 1

    def record(self, method, args):
        with open(self.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": method, "args": args}) + "\n")

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        self.record("Notify", [str(app_name), int(replaces_id), str(icon), str(summary), str(body),
                               int(hints.get("urgency", -1)), int(timeout)])
        if replaces_id:
            return replaces_id
        self.next_id += 1
        return self.next_id - 1

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.record("CloseNotification", [int(notification_id)])


def main(argv):
    parser = argparse.ArgumentParser(prog="notification_server")
    parser.add_argument("--log", required=True)
    options = parser.parse_args(argv)
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus)
    server = Server(bus, options.log)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN,
                      lambda *a: (sys.stdin.buffer.read1(4096) and True) or loop.quit())
    loop.run()
    del name, server
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
