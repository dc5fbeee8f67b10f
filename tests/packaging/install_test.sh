#!/usr/bin/env bash
# `cmake --install` into a staging folder puts the unit, the bus policy, the
# interface description and the configuration directories where systemd and
# dbus-daemon look for them, and the administrator's tool, its bash completion
# and both man pages next to the daemon.
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" > /dev/null
unitdir=$(pkg-config --variable=systemdsystemunitdir systemd)
dbusdir=$(pkg-config --variable=datadir dbus-1)/dbus-1/system.d
interfacesdir=$(pkg-config --variable=interfaces_dir dbus-1)
for f in "$unitdir/nimbalprofiled.service" "$dbusdir/quabe.nimbalos.ProfileService.conf" \
    "$interfacesdir/quabe.nimbalos.IProfileService.xml"; do
  [ -f "$stage$f" ] || { echo "FAIL: $f not installed" >&2; find "$stage" >&2; exit 1; }
done
for d in /etc/nimbalprofiled /etc/nimbalprofiled/preinstalled; do
  [ -d "$stage$d" ] || { echo "FAIL: $d not created" >&2; exit 1; }
done
exec_start=$(sed -n 's/^ExecStart=//p' "$stage$unitdir/nimbalprofiled.service")
[ -x "$stage$exec_start" ] || { echo "FAIL: ExecStart=$exec_start is not the installed daemon" >&2; exit 1; }
# The enrollment lock and the records of interrupted writes live there; the
# records must outlive the automatic restart after a crash.
for line in RuntimeDirectory=nimbalprofiled RuntimeDirectoryPreserve=restart; do
  grep -qx "$line" "$stage$unitdir/nimbalprofiled.service" || { echo "FAIL: unit lacks $line" >&2; exit 1; }
done
for name in bin/nimbalprofilectl man1/nimbalprofilectl.1 man8/nimbalprofiled.8 bash-completion/completions/nimbalprofilectl; do
  found=$(find "$stage" -path "*/$name" -type f)
  [ -n "$found" ] || { echo "FAIL: $name not installed" >&2; exit 1; }
done
echo "ok: installed"
