#!/bin/bash
# Runs inside the booted test system as a oneshot unit: installs the package
# and checks it the way an administrator would. Results go to /e2e/result.
exec >/e2e/log 2>&1
set -x
pass=0 fail=0
check() {
  local what=$1; shift
  if "$@"; then echo "PASS: $what" >>/e2e/result; pass=$((pass + 1))
  else echo "FAIL: $what" >>/e2e/result; fail=$((fail + 1)); fi
}
call() { busctl call quabe.nimbalos.ProfileService /quabe/nimbalos/ProfileService quabe.nimbalos.IProfileService "$@"; }
wait_active() {
  for _ in $(seq 1 100); do systemctl is-active --quiet nimbalprofiled && return 0; sleep 0.1; done
  return 1
}

: >/e2e/result
check "package installs" apt-get install -y --no-install-recommends /e2e/nimbalprofiled.deb
dpkg -L nimbalprofiled >/e2e/files
check "unit is active after install (READY=1 honoured)" wait_active
check "unit is enabled after install" systemctl is-enabled --quiet nimbalprofiled
check "bus name answers busctl as root" call ListProfiles
denied=$(setpriv --reuid=nobody --regid=nogroup --clear-groups busctl call quabe.nimbalos.ProfileService \
  /quabe/nimbalos/ProfileService quabe.nimbalos.IProfileService InstallProfile ay 0 2>&1)
check "non-root caller is refused InstallProfile" grep -q -i 'access denied\|AccessDenied' <<<"$denied"
uuid=$(nimbalprofilectl install /e2e/profile.yml)
check "profile installs through the CLI" test "$uuid" = "e2e-0001"
check "systemctl restart" systemctl restart nimbalprofiled
check "profile still listed after restart" bash -c "nimbalprofilectl list | grep -q e2e-0001"
check "systemctl stop" systemctl stop nimbalprofiled
check "stop line in the journal" bash -c "journalctl -b --no-pager | grep -q 'nimbalprofiled stopped'"
check "the stop counts as a clean one" test "$(systemctl show -p Result --value nimbalprofiled)" = success
check "systemctl start" systemctl start nimbalprofiled
check "package removes" apt-get remove -y nimbalprofiled
check "removal stops the unit" bash -c "! systemctl is-active --quiet nimbalprofiled"
check "plain remove keeps the stored profiles" test -e /var/lib/nimbalprofiled/profiles/e2e-0001/profile.yml
check "package purges" apt-get purge -y nimbalprofiled
left=""
# Files, and the package's own folders under /etc.
while read -r f; do
  if [ -f "$f" ]; then left="$left $f"
  elif [ -d "$f" ] && [ "${f#/etc/nimbalprofiled}" != "$f" ]; then left="$left $f"; fi
done </e2e/files
check "no file of the package left after purge" test -z "$left"
check "state directory removed on purge" test ! -e /var/lib/nimbalprofiled
echo "$pass passed, $fail failed" >>/e2e/result
systemctl poweroff
