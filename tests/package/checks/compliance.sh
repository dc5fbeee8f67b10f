# shellcheck shell=bash
# Compliance as an administrator sees it through nimbalprofilectl: every
# payload of the shipped examples is in effect (none failed), a hand edit of
# a managed file is put back within seconds and shows as corrected, an
# unprivileged user watching the daemon's signals sees that correction, the
# firewall table is there after the reboot and comes back through verify
# after someone deletes it, nothing drifts while nobody changes anything, and
# an expiry is shown.

readonly compliance_dir=/e2e/compliance
readonly compliance_timesync=/etc/systemd/timesyncd.conf.d/nimbalos.conf
readonly compliance_office=4b992e90-7be3-4111-8a01-258d552693c3

# compliance_wait SECONDS CMD ARGS...: CMD succeeds within SECONDS.
compliance_wait() {
  local tries=$(($1 * 5))
  shift
  for _ in $(seq 1 "$tries"); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

# "<profile> <payload> <type> <state>", one line per payload of every
# installed profile, as `status UUID` shows them.
compliance_payload_states() {
  local uuid
  for uuid in $(nimbalprofilectl list | awk 'NR > 1 && !/^[0-9]+ profile\(s\)$/ { print $1 }'); do
    nimbalprofilectl status "$uuid" | awk -v p="$uuid" 'NR > 2 && !/^[0-9]+ payload\(s\)$/ { print p, $1, $2, $3 }'
  done
}

# Superseded and refused payloads are not in effect by the ownership rules;
# none may be failed, drifted or without a record.
compliance_none_failed() {
  local states bad
  states=$(compliance_payload_states)
  note "$1: payload states: $(awk '{ print $4 }' <<<"$states" | sort | uniq -c | awk '{ printf "%s %s, ", $2, $1 }')"
  bad=$(awk '$4 == "failed" || $4 == "drifted" || $4 == "unknown"' <<<"$states")
  [ -z "$bad" ] || note "$1: not in effect: $(tr '\n' ';' <<<"$bad")"
  [ -z "$bad" ] && grep -q ' applied$' <<<"$states"
}

# The profile and the payload in effect on a setting, from `targets`.
compliance_owner() {
  nimbalprofilectl targets | awk -v t="$1" '
    /^[^ ]/ { cur = $0; next }
    cur == t && $1 == "in" && $2 == "effect" { sub(/\)$/, "", $6); print $4, $6 }'
}

compliance_state_is() {
  [ "$(nimbalprofilectl status "$1" | awk -v p="$2" '$1 == p { print $3 }')" = "$3" ]
}

compliance_office_expiry_shown() {
  nimbalprofilectl status | grep -q "^$compliance_office .* 2027-12-31T23:59:59Z$"
}

# An administrator edits the time-server drop-in by hand while e2euser
# watches the daemon's signals.
compliance_hand_edit() {
  local profile payload monitor rc
  read -r profile payload < <(compliance_owner time-server)
  cp "$compliance_timesync" "$compliance_dir/timesync.written"
  as_user timeout --preserve-status -s INT 25 nimbalprofilectl monitor \
    >"$compliance_dir/monitor.out" 2>"$compliance_dir/monitor.err" &
  monitor=$!
  check "installed: monitor as e2euser is watching" \
    compliance_wait 10 grep -q "watching the daemon's signals" "$compliance_dir/monitor.err"
  printf '[Time]\nNTP=hand-edited.example.org\n' >"$compliance_timesync"
  check "installed: the hand-edited time-server drop-in is back within 10 s" \
    compliance_wait 10 cmp -s "$compliance_timesync" "$compliance_dir/timesync.written"
  check "installed: status shows the time-server payload corrected" \
    compliance_wait 5 compliance_state_is "$profile" "$payload" corrected
  check "installed: monitor as e2euser saw the correction" compliance_wait 10 \
    grep -q " PayloadStatusChanged profile=$profile payload=$payload state=corrected$" "$compliance_dir/monitor.out"
  wait "$monitor"
  rc=$?
  check "installed: monitor ends with status 0 at SIGINT" test "$rc" = 0
}

# Someone deletes the firewall table; verify puts it back and says so.
compliance_firewall_verified() {
  local profile payload rc
  read -r profile payload < <(compliance_owner firewall)
  nft delete table inet nimbalos_fw
  nimbalprofilectl verify >"$compliance_dir/verify.out"
  rc=$?
  check "rebooted: verify after nft delete table exits 0" test "$rc" = 0
  check "rebooted: verify reports the firewall payload corrected" \
    grep -q "^corrected  $payload (firewall, profile $profile)" "$compliance_dir/verify.out"
  check "rebooted: nft lists the firewall table again after verify" nft list table inet nimbalos_fw
  check "rebooted: status shows the firewall payload corrected" compliance_state_is "$profile" "$payload" corrected
}

# Nothing changed since the last verify: a new one finds nothing drifted
# (a payload that drifts at every pass is re-applied at every pass).
compliance_steady() {
  nimbalprofilectl verify >"$compliance_dir/steady.out"
  grep -q ': 0 drifted, ' "$compliance_dir/steady.out" && return 0
  note "$1: drifted with nothing changed: $(grep '^drifted' "$compliance_dir/steady.out" | tr '\n' ';')"
  return 1
}

compliance_applied() {
  local phase=$1
  mkdir -p "$compliance_dir"
  check "$phase: status shows every payload in effect, none failed" compliance_none_failed "$phase"
  if [ "$phase" = installed ]; then
    compliance_hand_edit
    check "installed: status shows the expiry of the office profile" compliance_office_expiry_shown
  else
    check "rebooted: nft lists the firewall table after the reboot" nft list table inet nimbalos_fw
    compliance_firewall_verified
  fi
  check "$phase: nimbalprofilectl verify exits 0" nimbalprofilectl verify
  check "$phase: a verify right after it finds nothing drifted" compliance_steady "$phase"
}

compliance_removed() {
  check "status lists no profile once all are removed" bash -c 'nimbalprofilectl status | grep -qx "0 profile(s)"'
  check "verify with nothing installed exits 0" nimbalprofilectl verify
}
