# shellcheck shell=bash
# status: through the system bus of the booted system and its shipped
# policy, an unprivileged user reads every installed profile's payload
# status, sees the whole interface described, follows the signals of the
# installs and removals as a desktop applet would, and is refused
# VerifyProfiles.

readonly kStatusDir=/e2e/status
readonly kStatusDest=quabe.nimbalos.ProfileService
readonly kStatusPath=/quabe/nimbalos/ProfileService
readonly kStatusIface=quabe.nimbalos.IProfileService

# The uuids installed from the shipped examples, one a line.
installed_uuids() { cut -f1 /e2e/uuids | sed '/^$/d' | sort -u; }

user_call() { as_user busctl --system "$@"; }

# Follows the service's signals as e2euser into $kStatusDir/$1.log, in a
# unit of its own that outlives the check function.
follow_signals() {
  local log=$kStatusDir/$1.log
  : >"$log"
  # shellcheck disable=SC2154 # kE2eUser comes from the helpers (e2e-lib.sh)
  chown "$kE2eUser" "$log"
  systemd-run --unit="e2e-status-$1" --uid="$kE2eUser" -p StandardOutput="append:$log" \
    gdbus monitor --system --dest "$kStatusDest" --object-path "$kStatusPath"
}

# The signal log $1 gets a line holding $2 within ten seconds.
signalled() {
  for _ in $(seq 1 50); do
    grep -qF -- "$2" "$kStatusDir/$1.log" && return 0
    sleep 0.2
  done
  echo "no '$2' in:"
  cat "$kStatusDir/$1.log"
  return 1
}

# Every payload of the profile is in effect (applied, logged-only, or
# corrected after another family's hand edit) or
# superseded by another installed example (the later example of a setting
# wins), and the profile has not expired: the examples are meant to work on
# a stock system.
all_in_effect() {
  local installed
  mapfile -t installed < <(installed_uuids)
  user_call --json=short call "$kStatusDest" "$kStatusPath" "$kStatusIface" GetProfileStatus s "$1" |
    python3 -c '
import json, sys
status = json.loads(json.load(sys.stdin)["data"][0])
installed = set(sys.argv[1:])
def fine(p):
    if p["state"] in ("applied", "logged-only", "corrected"):
        return p["reason"] == ""
    words = p["reason"].split()
    return p["state"] == "superseded" and words[:3] == ["superseded", "by", "profile"] and words[3] in installed
bad = [p for p in status["payloads"] if not fine(p)]
for p in bad: print("payload %s (%s) is %s: %s" % (p["uuid"], p["type"], p["state"], p["reason"]))
sys.exit(1 if bad or status["expired"] else 0)' "${installed[@]}"
}

introspection_complete() {
  local out
  out=$(user_call introspect "$kStatusDest" "$kStatusPath") || return 1
  grep -q '\.GetProfileStatus ' <<<"$out" && grep -q '\.PayloadStatusChanged ' <<<"$out" &&
    grep -q '\.ProfileRemoved ' <<<"$out"
}

# The call as e2euser fails with an error text holding $1.
user_refused() {
  local want=$1
  shift
  user_call call "$kStatusDest" "$kStatusPath" "$kStatusIface" "$@" 2>&1 | grep -q -- "$want"
}

status_prepare() {
  mkdir -p "$kStatusDir"
  follow_signals installs
}

status_applied() {
  local uuid
  check "$1: the interface description is installed" \
    test -s /usr/share/dbus-1/interfaces/quabe.nimbalos.IProfileService.xml
  check "$1: busctl introspect as a user shows the methods and signals" introspection_complete
  for uuid in $(installed_uuids); do
    check "$1: a user reads profile $uuid: every payload in effect or superseded, not expired" all_in_effect "$uuid"
  done
  check "$1: VerifyProfiles is refused to a user" user_refused "Access denied" VerifyProfiles
  if [ "$1" = installed ]; then
    for uuid in $(installed_uuids); do
      check "installed: the user saw ProfileInstalled of $uuid" signalled installs ".ProfileInstalled ('$uuid',)"
    done
    check "installed: the user saw payload states" signalled installs ".PayloadStatusChanged ("
  else
    # The removals follow this in the same boot.
    follow_signals removals
  fi
}

status_removed() {
  local uuid
  for uuid in $(installed_uuids); do
    check "removed: the user saw ProfileRemoved of $uuid" signalled removals ".ProfileRemoved ('$uuid',)"
    check "removed: GetProfileStatus of $uuid answers NotFound" user_refused "Not found" GetProfileStatus s "$uuid"
  done
}
