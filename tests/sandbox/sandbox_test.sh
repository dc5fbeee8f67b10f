#!/usr/bin/env bash
# Checks tools/sandbox/nimbal-sandbox from outside: sandbox_test.sh CASE
# (the cases are the functions named case_*). Needs root, skips otherwise.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
src=$(readlink -f "$here/../..")
box=$src/tools/sandbox/nimbal-sandbox
standin=$src/tests/integration/support/profile_service_standin.py
[ "$(id -u)" -eq 0 ] || { echo "sandbox_test: needs root, skipping" >&2; exit 77; }

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs a bash snippet inside a sandbox (extra sandbox options first, then --).
inside() {
  local opts=()
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  "$box" "${opts[@]}" -- bash -euo pipefail -c "$1"
}

case_contract() {
  inside -- '
    fstype() { stat -f -c %T "$1"; }
    [ "$NIMBAL_SANDBOX" = 1 ] && [ "$NIMBAL_SANDBOX_DIR" = /run/nimbal-sandbox ]
    [ "$NOTIFY_SOCKET" = /run/nimbal-sandbox/notify.sock ] && [ -S "$NOTIFY_SOCKET" ]
    [ -z "${DBUS_SYSTEM_BUS_ADDRESS:-}" ]
    for d in /etc /var/lib; do [ "$(fstype $d)" = overlayfs ] || { echo "$d is $(fstype $d)"; exit 1; }; done
    for d in /run /tmp /var/tmp /usr/local/share/ca-certificates /dev; do
      [ "$(fstype $d)" = tmpfs ] || { echo "$d is $(fstype $d)"; exit 1; }
    done
    [ -d /run/nimbalprofiled ] && [ -S /dev/log ] && [ -S /run/dbus/system_bus_socket ]
    for n in null zero full random urandom tty; do [ -c /dev/$n ]; done
    [ -d /dev/pts ] && [ -e /dev/ptmx ] && [ -d /dev/shm ] && [ -e /dev/fd/0 ]
    findmnt -n -o OPTIONS --mountpoint /sys | grep -q "^ro,"
    ! touch /sys/class/x 2>/dev/null
    [ "$(cat /sys/class/net/eth0/address)" = 00:00:5e:00:53:42 ]
    [ "$(ls /sys/class/net | tr "\n" " ")" = "eth0 lo " ]
    [ "$(cat /sys/class/dmi/id/product_serial)" = NSB-0001-TEST ]
    [ "$(stat -c %a /sys/class/dmi/id/product_serial)" = 400 ]
    [ "$(stat -c %a /sys/class/dmi/id/sys_vendor)" = 444 ]
    [ -f /etc/dbus-1/system.d/quabe.nimbalos.ProfileService.conf ]
    [ "$(ps -o pid= -p 1 | tr -d " ")" = 1 ]
    ! ps -e -o comm= | grep -qx systemd
    echo contract ok'
}

# Writes into every private directory (after checking it is private) and
# checks from outside that nothing reached the host.
case_host_untouched() {
  local probe=nimbal-sandbox-probe-$$ d
  local dirs=(/etc /var/lib /run /tmp /var/tmp /usr/local/share/ca-certificates)
  for d in "${dirs[@]}"; do [ ! -e "$d/$probe" ] || fail "stale $d/$probe"; done
  local hosts_before name_before
  hosts_before=$(sha256sum /etc/hosts)
  name_before=$(hostname)
  inside -- "
    for d in ${dirs[*]}; do
      t=\$(stat -f -c %T \$d)
      [ \"\$t\" = overlayfs ] || [ \"\$t\" = tmpfs ] || { echo \"\$d is not private (\$t)\"; exit 1; }
    done
    for d in ${dirs[*]}; do echo probe > \$d/$probe; done
    echo '# sandbox' >> /etc/hosts
    hostname nimbal-probe-host
    mkdir -p /var/lib/nimbalprofiled/profiles /etc/NetworkManager/system-connections
    echo x > /var/lib/nimbalprofiled/profiles/$probe"
  for d in "${dirs[@]}"; do [ ! -e "$d/$probe" ] || fail "$d/$probe reached the host"; done
  [ ! -e "/var/lib/nimbalprofiled/profiles/$probe" ] || fail "the store reached the host"
  [ "$(sha256sum /etc/hosts)" = "$hosts_before" ] || fail "/etc/hosts changed on the host"
  [ "$(hostname)" = "$name_before" ] || fail "the host name changed on the host"
  echo "host untouched"
}

# A checkout under /tmp (as a CI clone may be) and a --share folder under
# /var/tmp stay the host's, writable from inside.
case_shares() {
  local tree extra
  tree=$(mktemp -d /tmp/nimbal-share.XXXXXX)
  extra=$(mktemp -d /var/tmp/nimbal-share.XXXXXX)
  trap 'rm -rf "$tree" "$extra"' RETURN
  mkdir -p "$tree/tools" "$tree/packaging"
  cp -a "$src/tools/sandbox" "$tree/tools/"
  cp "$src/packaging/quabe.nimbalos.ProfileService.conf" "$tree/packaging/"
  echo host > "$tree/marker"
  (cd "$tree" && tools/sandbox/nimbal-sandbox --share "$extra" --keep "$tree/logs" -- sh -c "
    [ \"\$(cat marker)\" = host ] &&
    echo inside > written && echo inside > $extra/written && logger kept-line")
  [ "$(cat "$tree/written")" = inside ] || fail "the checkout was not writable"
  [ "$(cat "$extra/written")" = inside ] || fail "the shared folder was not writable"
  grep -q kept-line "$tree/logs/syslog.log" || fail "the logs were not kept"
  echo "shared folders stay the host's"
}

case_exit_status() {
  local rc=0
  "$box" -- sh -c 'exit 42' || rc=$?
  [ "$rc" -eq 42 ] || fail "exit 42 came out as $rc"
  rc=0
  "$box" -- /nonexistent/command 2>/dev/null || rc=$?
  [ "$rc" -eq 127 ] || fail "a missing command came out as $rc"
  rc=0
  "$box" -- sh -c 'kill -TERM $$' || rc=$?
  [ "$rc" -eq 143 ] || fail "a command ended by SIGTERM came out as $rc"
  rc=0
  # A copy, so that the unprivileged caller can run it wherever the checkout lies.
  local copy
  copy=$(mktemp -d)
  chmod 755 "$copy"
  cp "$box" "$copy/"
  setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$copy/${box##*/}" -- true 2>/dev/null || rc=$?
  rm -rf "$copy"
  [ "$rc" -eq 77 ] || fail "a non-root caller got $rc, not 77"
  echo "exit statuses ok"
}

# What the sandbox started, and what COMMAND left behind, ends with COMMAND.
case_cleanup() {
  local tag=3599.$$
  "$box" --nm-mock -- sh -c "sleep $tag & sleep $tag & exit 0"
  ! pgrep -f "sleep $tag" > /dev/null || fail "a background process outlived the sandbox"
  echo "nothing left running"
}

case_syslog_notify() {
  inside -- '
    logger -t first "first message right at the start"
    logger -t two "two words" -p daemon.err
    /usr/bin/python3 -c "import os, socket; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b\"READY=1\nSTATUS=Serving a b\n\", os.environ[\"NOTIFY_SOCKET\"]); print(os.getpid())" > /run/pid
    for i in $(seq 200); do [ $(wc -l < $NIMBAL_SANDBOX_DIR/syslog.log) -ge 2 ] && [ -s $NIMBAL_SANDBOX_DIR/notify.log ] && break; sleep 0.01; done
    grep -q "^<13>.* first: first message right at the start$" $NIMBAL_SANDBOX_DIR/syslog.log
    grep -q "^<27>.* two: two words$" $NIMBAL_SANDBOX_DIR/syslog.log
    printf "pid=%s\tREADY=1\tSTATUS=Serving a b\n" "$(cat /run/pid)" | cmp - $NIMBAL_SANDBOX_DIR/notify.log
    echo syslog and notify ok'
}

case_dmi() {
  local dir
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' RETURN
  printf 'Other Vendor\n' > "$dir/sys_vendor"
  printf 'S-123\n' > "$dir/chassis_serial"
  NIMBAL_SANDBOX_DMI_PRODUCT_SERIAL='SER 42' NIMBAL_SANDBOX_DMI_PRODUCT_UUID='' NIMBAL_SANDBOX_MAC=02:00:00:00:00:07 \
    inside -- '
      [ "$(cat /sys/class/dmi/id/product_serial)" = "SER 42" ]
      [ "$(cat /sys/class/dmi/id/product_uuid)" = "" ]
      [ "$(cat /sys/class/dmi/id/sys_vendor)" = "Nimbal Test Systems" ]
      [ "$(cat /sys/class/net/eth0/address)" = 02:00:00:00:00:07 ]'
  inside --dmi "$dir" -- '
    [ "$(ls /sys/class/dmi/id | tr "\n" " ")" = "chassis_serial sys_vendor " ]
    [ "$(cat /sys/class/dmi/id/sys_vendor)" = "Other Vendor" ]
    [ "$(stat -c %a /sys/class/dmi/id/chassis_serial)" = 400 ]'
  echo "dmi overrides ok"
}

case_nested() {
  local script=$src/tests/sandbox/sandbox_test.sh
  inside -- "
    echo outer > /etc/nimbal-nested-probe
    echo outer > /run/nimbal-nested-probe
    $box -- bash -euo pipefail -c '
      [ \"\$(cat /etc/nimbal-nested-probe)\" = outer ]
      [ ! -e /run/nimbal-nested-probe ]
      echo inner > /etc/nimbal-nested-probe
      [ -S /run/dbus/system_bus_socket ] && logger inner-log'
    [ \"\$(cat /etc/nimbal-nested-probe)\" = outer ]
    ! grep -q inner-log \$NIMBAL_SANDBOX_DIR/syslog.log
    bash $script contract > /dev/null
    echo nested ok"
}

# Sandboxes side by side each have their own bus: the stand-in owns the
# service name in every one of them at once.
case_concurrent() {
  local pids=() i rc=0
  for i in 1 2 3 4 5 6; do
    inside -- "
      /usr/bin/python3 $standin &
      for n in \$(seq 500); do
        dbus-send --system --print-reply=literal --dest=org.freedesktop.DBus / \
          org.freedesktop.DBus.NameHasOwner string:quabe.nimbalos.ProfileService | grep -q true && exit 0
        sleep 0.02
      done
      exit 1" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || rc=1; done
  [ "$rc" -eq 0 ] || fail "a concurrent sandbox could not own the name"
  echo "six sandboxes at once"
}

case_nm() {
  inside --nm -- '
    [ "$(nmcli -t -f RUNNING general)" = running ]
    nmcli -t -f DEVICE,STATE device | grep -qx "eth0:unmanaged"
    f=/etc/NetworkManager/system-connections/sandbox-test.nmconnection
    printf "[connection]\nid=sandbox-test\nuuid=8d7c0ab6-94b8-4c8b-9b7e-5a2c9a6b0c11\ntype=ethernet\ninterface-name=eth9\n\n[ipv4]\nmethod=disabled\n\n[ipv6]\nmethod=ignore\n" > $f
    chmod 0600 $f
    dbus-send --system --print-reply --dest=org.freedesktop.NetworkManager /org/freedesktop/NetworkManager/Settings \
      org.freedesktop.NetworkManager.Settings.LoadConnections array:string:$f | grep -q "boolean true"
    nmcli -t -f NAME connection show | grep -qx sandbox-test
    echo nm ok'
}

case_nm_mock() {
  inside --nm-mock -- '
    dbus-send --system --print-reply --dest=org.freedesktop.NetworkManager /org/freedesktop/NetworkManager/Settings \
      org.freedesktop.NetworkManager.Settings.ReloadConnections | grep -q "boolean true"
    dbus-send --system --print-reply --dest=org.freedesktop.NetworkManager /org/freedesktop/NetworkManager \
      org.freedesktop.DBus.Properties.Get string:org.freedesktop.NetworkManager string:State | grep -q "uint32 70"
    echo nm mock ok'
}

if [ $# -ne 1 ] || ! declare -F "case_$1" > /dev/null; then echo "usage: $0 CASE" >&2; exit 2; fi
"case_$1"
