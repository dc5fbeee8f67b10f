#!/bin/bash
# Runs inside the booted test system as a oneshot unit, once in each of two
# boots. First boot: installs the package, prepares every check file's
# family, records /etc, installs every shipped example profile, checks them
# and powers off. Second boot (the reboot): checks again, removes every
# profile, checks the removal, compares /etc with the record and then checks
# the package's own life cycle (restart, stop, remove, purge).
# Results go to /e2e/result; /e2e/bootN.done says a boot got to its end.
boot=1
[ -e /e2e/boot1.done ] && boot=2
exec >"/e2e/log$boot" 2>&1
set -x
# shellcheck source=tests/package/e2e-lib.sh
. /e2e/lib.sh

# A check function that hangs would otherwise hold the boot until the host
# gives up on it.
readonly kFunctionTimeout=900
readonly kProfiles=/e2e/profiles.list
readonly kUuids=/e2e/uuids

families=()
for f in /e2e/checks/*.sh; do [ -e "$f" ] && families+=("$(basename "$f" .sh)"); done

# run_family FAMILY FUNCTION ARGS...: calls <fam>_FUNCTION of the family's
# check file, if it defines one, in a bash of its own.
run_family() {
  local fam=$1 fn=${1//-/_}_$2 rc
  shift 2
  E2E_FAMILY=$fam timeout "$kFunctionTimeout" bash -c \
    '. /e2e/lib.sh; . "/e2e/checks/$1.sh"; declare -F "$2" >/dev/null || exit 0; set -x; "$2" "${@:3}"' \
    run_family "$fam" "$fn" "$@"
  rc=$?
  if [ "$rc" = 124 ]; then
    E2E_FAMILY=$fam check "$fn did not end within ${kFunctionTimeout}s" false
  elif [ "$rc" != 0 ] && [ "${fn%_prepare}" != "$fn" ]; then
    E2E_FAMILY=$fam check "$fn ended with status $rc" false
  fi
}
each_family() {
  local fam
  for fam in "${families[@]}"; do run_family "$fam" "$@"; done
}

call() { busctl call quabe.nimbalos.ProfileService /quabe/nimbalos/ProfileService quabe.nimbalos.IProfileService "$@"; }
wait_active() {
  for _ in $(seq 1 100); do systemctl is-active --quiet nimbalprofiled && return 0; sleep 0.1; done
  return 1
}
daemon_pid() { systemctl show -p MainPID --value nimbalprofiled; }
# The daemon's own view of /etc: a read-only mount there (the unit's
# sandboxing) makes every payload fail while installs answer success.
etc_writable_for_daemon() {
  local pid
  pid=$(daemon_pid)
  [ "${pid:-0}" != 0 ] || return 1
  ! awk '$5 == "/etc" && $6 ~ /(^|,)ro(,|$)/ { found = 1 } END { exit !found }' "/proc/$pid/mountinfo"
}
# A real write and removal inside the daemon's mount namespace.
etc_write_in_daemon_namespace() {
  local pid probe=/etc/.nimbal-e2e-probe
  pid=$(daemon_pid)
  nsenter -t "$pid" -m sh -c "echo probe >$probe && rm $probe"
}
security_score() {
  systemd-analyze security nimbalprofiled 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'
}

# snapshot: one line per object under /etc: type, mode, owner, content hash
# (the target for a symbolic link) and path.
# Left out: /etc/passwd- /etc/shadow- /etc/group- /etc/gshadow- /etc/subuid-
# /etc/subgid-, the shadow tools' own backups of the previous version: every
# change rewrites them (chage when a password policy is applied and again
# when it is reverted), so after a faithful revert they hold the state in
# between.
snapshot() {
  local backups=() b
  for b in passwd shadow group gshadow subuid subgid; do backups+=(-o -path "/etc/$b-"); done
  find /etc -xdev \( "${backups[@]:1}" \) -prune \
    -o -printf '%y %m %u:%g %p\0' | sort -z | while IFS= read -r -d '' line; do
    local p=${line#* * * } h=-
    case $line in
      f*) h=$(sha256sum <"$p" | cut -d' ' -f1) ;;
      l*) h=$(readlink "$p") ;;
    esac
    printf '%s %s %s\n' "${line%" $p"}" "$h" "$p"
  done
}
# compare BEFORE AFTER: one FAIL per path that is new, gone or changed.
compare_etc() {
  local diffs
  diffs=$(awk '
    { p = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ [^ ]+ /, "", p); k = $1 " " $2 " " $3 " " $4 }
    NR == FNR { before[p] = k; next }
    { after[p] = k }
    END {
      for (p in before) if (!(p in after)) print "gone: " p " (was " before[p] ")"
        else if (before[p] != after[p]) print "changed: " p " (" before[p] " -> " after[p] ")"
      for (p in after) if (!(p in before)) print "new: " p " (" after[p] ")"
    }' "$1" "$2" | sort)
  if [ -z "$diffs" ]; then
    check "/etc is as it was before the first install" true
    return
  fi
  while IFS= read -r d; do check "/etc as before: $d" false; done <<<"$diffs"
}

install_profiles() {
  local signed example removal extra uuid
  while IFS=$'\t' read -r signed example removal extra; do
    uuid=$(nimbalprofilectl install "/e2e/$signed")
    check "installs $example" test -n "$uuid"
    printf '%s\t%s\t%s\t%s\n' "$uuid" "$example" "$removal" "$extra" >>"$kUuids"
  done <"$kProfiles"
}
remove_profiles() {
  local uuid example removal extra
  tac "$kUuids" | while IFS=$'\t' read -r uuid example removal extra; do
    [ -n "$uuid" ] || continue
    case $removal in
      locked)
        check "refuses to remove the locked $example" bash -c "! nimbalprofilectl remove '$uuid' </dev/null"
        check "installs the removable version of $example" nimbalprofilectl install "/e2e/$extra"
        check "removes $example" nimbalprofilectl remove "$uuid" ;;
      password)
        printf '%s\n' "$extra" >/e2e/password
        check "removes $example with its password" nimbalprofilectl remove "$uuid" --password-file /e2e/password
        rm -f /e2e/password ;;
      *) check "removes $example" nimbalprofilectl remove "$uuid" ;;
    esac
  done
  check "no profile is left" test -z "$(nimbalprofilectl list --json 2>/dev/null | tr -d '[:space:][]')"
}

first_boot() {
  : >"$kE2eResult"
  E2E_FAMILY=package
  check "package installs" apt-get install -y --no-install-recommends /e2e/nimbalprofiled.deb
  dpkg -L nimbalprofiled >/e2e/files
  check "unit is active after install (READY=1 honoured)" wait_active
  check "unit is enabled after install" systemctl is-enabled --quiet nimbalprofiled
  check "bus name answers busctl as root" call ListProfiles
  denied=$(setpriv --reuid=nobody --regid=nogroup --clear-groups busctl call quabe.nimbalos.ProfileService \
    /quabe/nimbalos/ProfileService quabe.nimbalos.IProfileService InstallProfile ay 0 2>&1)
  check "non-root caller is refused InstallProfile" grep -q -i 'access denied\|AccessDenied' <<<"$denied"
  check "/etc is writable in the daemon's mount namespace (mountinfo)" etc_writable_for_daemon
  check "a file can be written to /etc in the daemon's mount namespace" etc_write_in_daemon_namespace
  score=$(security_score)
  note "systemd-analyze security nimbalprofiled: $score"
  check "systemd-analyze security exposure of the unit is at most 3.0" awk -v s="$score" 'BEGIN { exit !(s != "" && s + 0 <= 3.0) }'

  useradd -m -u "$kE2eUid" -s /bin/bash "$kE2eUser"
  echo "$kE2eUser:e2e-Pass-1234" | chpasswd
  install -m 0644 /e2e/profile_ca.pem /etc/nimbalprofiled/profile_ca.pem
  systemctl restart nimbalprofiled
  check "unit is active with the profile-signing CA" wait_active

  each_family prepare
  snapshot >/e2e/etc.before
  touch /e2e/profiles.start
  E2E_FAMILY=profiles
  install_profiles
  E2E_FAMILY=package
  check "the daemon wrote its files under /etc" bash -c "find /etc -newer /e2e/profiles.start -name 'nimbalos*' | grep -q ."
  check "no handler failed to write (journal)" bash -c "! journalctl -b -u nimbalprofiled --no-pager | grep 'cannot write'"
  each_family applied installed
  touch /e2e/boot1.done
}

second_boot() {
  E2E_FAMILY=package
  check "unit is active after the reboot" wait_active
  each_family applied rebooted
  E2E_FAMILY=profiles
  remove_profiles
  each_family removed
  E2E_FAMILY=removal
  snapshot >/e2e/etc.after
  compare_etc /e2e/etc.before /e2e/etc.after

  E2E_FAMILY=package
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
  # The profile-signing CA is the administrator's file, which a purge keeps.
  rm -f /etc/nimbalprofiled/profile_ca.pem
  check "package purges" apt-get purge -y nimbalprofiled
  left=""
  # Files, and the package's own folders under /etc.
  while read -r f; do
    if [ -f "$f" ]; then left="$left $f"
    elif [ -d "$f" ] && [ "${f#/etc/nimbalprofiled}" != "$f" ]; then left="$left $f"; fi
  done </e2e/files
  check "no file of the package left after purge" test -z "$left"
  check "state directory removed on purge" test ! -e /var/lib/nimbalprofiled
  touch /e2e/boot2.done
}

if [ "$boot" = 1 ]; then first_boot; else second_boot; fi
# The whole journal of the boot, for whoever debugs a failed check.
journalctl -b --no-pager >"/e2e/journal$boot"
systemctl poweroff
