#!/usr/bin/env bash
# Checks the shipped bus policy against a stand-in owner of the service name:
# root may call every method, any other user only the read-only queries.
set -euo pipefail
[ "${NIMBAL_SANDBOX:-}" = 1 ] || { echo "bus_policy_test: runs only inside nimbal-sandbox" >&2; exit 77; }

here=$(dirname "$(readlink -f "$0")")
readonly kName=quabe.nimbalos.ProfileService
readonly kPath=/quabe/nimbalos/ProfileService
readonly kIface=quabe.nimbalos.IProfileService

/usr/bin/python3 "$here/../integration/support/profile_service_standin.py" &
deadline=$((SECONDS + 20))
until dbus-send --system --print-reply=literal --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner "string:$kName" 2>/dev/null | grep -q true; do
  [ "$SECONDS" -lt "$deadline" ] || { echo "stand-in did not own $kName" >&2; exit 1; }
  sleep 0.02
done

# interface.member, whether a non-root caller may call it, arguments
cases=(
  "$kIface.InstallProfile deny array:byte:1,2,3"
  "$kIface.RemoveProfile deny string:standin-uuid string:"
  "$kIface.GetPayloadsOfType deny string:wifi"
  "$kIface.ListProfiles allow"
  "$kIface.GetProfileInfo allow string:standin-uuid"
  "$kIface.IsDeviceManaged allow"
  "$kIface.GetMdmServerUrl allow"
  "$kIface.IsSupervised allow"
  "$kIface.GetProfileStatus allow string:standin-uuid"
  "$kIface.VerifyProfiles deny"
  "org.freedesktop.DBus.Introspectable.Introspect allow"
  "org.freedesktop.DBus.Peer.Ping allow"
  "org.freedesktop.DBus.Properties.GetAll allow string:$kIface"
)

# call [setpriv...] method args...: the reply or the error, as dbus-send prints it
call() {
  local prefix=()
  [ "$1" != nobody ] || prefix=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  shift
  "${prefix[@]}" dbus-send --system --print-reply --reply-timeout=10000 \
    --dest="$kName" "$kPath" "$@" 2>&1
}

# The call got through to the service: its reply, or an error it sent (the
# daemon implements no Properties interface, so that one answers UnknownMethod).
reached() {
  grep -Eq '^(method return|Error )' <<< "$1" && ! grep -q AccessDenied <<< "$1"
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for c in "${cases[@]}"; do
  read -r method rule args <<< "$c"
  # shellcheck disable=SC2086 # the arguments are words on purpose
  root_out=$(call root "$method" $args) || true
  # shellcheck disable=SC2086
  user_out=$(call nobody "$method" $args) || true
  reached "$root_out" || fail "root could not call $method: $root_out"
  if [ "$rule" = deny ]; then
    grep -q '^Error org.freedesktop.DBus.Error.AccessDenied' <<< "$user_out" ||
      fail "nobody was not refused $method: $user_out"
  else
    reached "$user_out" || fail "nobody could not call $method: $user_out"
  fi
  echo "ok: $method ($rule for others)"
done

if ! setpriv --reuid=nobody --regid=nogroup --clear-groups -- /usr/bin/python3 "$here/../integration/support/profile_service_standin.py" 2>/dev/null; then
  echo "ok: nobody may not own $kName"
else
  fail "nobody could own $kName"
fi
[ "$failures" -eq 0 ]
