#!/usr/bin/python3
"""A stand-in for the profile daemon on the system bus, for tests of the bus
policy and of the integration harness: it owns the service name, answers the
ten methods with fixed replies, logs to syslog, says READY=1 / STOPPING=1
through NOTIFY_SOCKET and ends on SIGTERM or SIGINT."""
import os
import signal
import sys
import syslog

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from sd_notify import notify  # noqa: E402

kName = "quabe.nimbalos.ProfileService"
kPath = "/quabe/nimbalos/ProfileService"
kIface = "quabe.nimbalos.IProfileService"


class Standin(dbus.service.Object):
    @dbus.service.method(kIface, in_signature="ay", out_signature="s", byte_arrays=True)
    def InstallProfile(self, data):
        syslog.syslog(syslog.LOG_INFO, "standin: InstallProfile %d bytes" % len(data))
        return "standin-uuid"

    @dbus.service.method(kIface, in_signature="ss", out_signature="")
    def RemoveProfile(self, uuid, password):
        syslog.syslog(syslog.LOG_INFO, "standin: RemoveProfile %s" % uuid)

    @dbus.service.method(kIface, in_signature="", out_signature="as")
    def ListProfiles(self):
        return ["standin-uuid"]

    @dbus.service.method(kIface, in_signature="s", out_signature="s")
    def GetProfileInfo(self, uuid):
        if uuid != "standin-uuid":
            raise dbus.DBusException("no such profile", name="quabe.nimbalos.Error.NotFound")
        return '{"uuid":"standin-uuid"}'

    @dbus.service.method(kIface, in_signature="", out_signature="b")
    def IsDeviceManaged(self):
        return False

    @dbus.service.method(kIface, in_signature="", out_signature="s")
    def GetMdmServerUrl(self):
        return ""

    @dbus.service.method(kIface, in_signature="", out_signature="b")
    def IsSupervised(self):
        return False

    @dbus.service.method(kIface, in_signature="s", out_signature="s")
    def GetPayloadsOfType(self, kind):
        return "[]"

    @dbus.service.method(kIface, in_signature="s", out_signature="s")
    def GetProfileStatus(self, uuid):
        return '{"uuid":"standin-uuid","state":"applied","payloads":[]}'

    @dbus.service.method(kIface, in_signature="", out_signature="s")
    def VerifyProfiles(self):
        return '{"checked":0,"drifted":[],"corrected":[],"failed":[]}'


def main():
    syslog.openlog("standin", syslog.LOG_PID, syslog.LOG_DAEMON)
    syslog.syslog(syslog.LOG_INFO, "standin: starting")
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    loop = GLib.MainLoop()
    name = dbus.service.BusName(kName, bus, do_not_queue=True)
    service = Standin(bus, kPath)

    def stop():
        syslog.syslog(syslog.LOG_INFO, "standin: stopping")
        notify("STOPPING=1")
        loop.quit()
        return GLib.SOURCE_REMOVE

    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, sig, stop)
    notify("READY=1\nSTATUS=Serving as a stand-in")
    syslog.syslog(syslog.LOG_INFO, "standin: registered as %s" % kName)
    loop.run()
    del service, name
    syslog.syslog(syslog.LOG_INFO, "standin: stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
