#!/usr/bin/python3
# Prints one setting of a NetworkManager connection exactly as the daemon
# holds it, secrets included: nm_setting.py ID SETTING KEY [DATA-KEY]
# (DATA-KEY picks one item of a dictionary setting such as vpn.data).
# Exits 1 when there is no connection with that id or no such value.
import sys

import dbus

NM = "org.freedesktop.NetworkManager"


def main(conn_id, setting, key, item=None):
    bus = dbus.SystemBus()
    settings = dbus.Interface(bus.get_object(NM, "/org/freedesktop/NetworkManager/Settings"), NM + ".Settings")
    for path in settings.ListConnections():
        conn = dbus.Interface(bus.get_object(NM, path), NM + ".Settings.Connection")
        values = conn.GetSettings()
        if values["connection"]["id"] != conn_id:
            continue
        group = dict(values.get(setting, {}))
        try:
            group.update(conn.GetSecrets(setting).get(setting, {}))
        except dbus.DBusException:
            pass
        value = group.get(key)
        if value is not None and item is not None:
            value = value.get(item)
        if value is None:
            return 1
        sys.stdout.write(str(value))
        return 0
    return 1


sys.exit(main(*sys.argv[1:]))
