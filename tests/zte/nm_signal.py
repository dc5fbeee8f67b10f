#!/usr/bin/python3
"""Sends a NetworkManager-shaped signal on the system bus, for tests of who
the enrollment watcher listens to.

    nm_signal.py forge PATH INTERFACE state VALUE
    nm_signal.py forge PATH INTERFACE connectivity VALUE
    nm_signal.py mock PATH INTERFACE state VALUE

"forge" sends it from this client straight to every other connection on the
bus (a signal addressed to a connection reaches it whatever it subscribed
to); "mock" asks the NetworkManager mock to emit it from the object PATH, so
it comes from the name's real owner. "state" is StateChanged(u), and
"connectivity" a PropertiesChanged(INTERFACE, {"Connectivity": u}, [])."""
import sys

import dbus
import dbus.lowlevel

kNmName = "org.freedesktop.NetworkManager"


def forge(bus, path, interface, kind, value):
    me = bus.get_unique_name()
    names = [n for n in bus.list_names() if n.startswith(":") and n != me]
    for name in names:
        if kind == "state":
            msg = dbus.lowlevel.SignalMessage(path, interface, "StateChanged")
            msg.append(dbus.UInt32(value))
        else:
            msg = dbus.lowlevel.SignalMessage(path, "org.freedesktop.DBus.Properties", "PropertiesChanged")
            msg.append(interface, dbus.Dictionary({"Connectivity": dbus.UInt32(value, variant_level=1)},
                                                  signature="sv"),
                       dbus.Array([], signature="s"))
        msg.set_destination(name)
        bus.send_message(msg)
    bus.flush()


def mock(bus, path, interface, value):
    obj = bus.get_object(kNmName, path)
    obj.EmitSignal(interface, "StateChanged", "u", [dbus.UInt32(value)],
                   dbus_interface="org.freedesktop.DBus.Mock")


def main():
    how, path, interface, kind, value = sys.argv[1:6]
    bus = dbus.SystemBus()
    if how == "forge":
        forge(bus, path, interface, kind, int(value))
    else:
        mock(bus, path, interface, int(value))
    return 0


if __name__ == "__main__":
    sys.exit(main())
