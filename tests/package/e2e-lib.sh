# shellcheck shell=bash
# Helpers of the booted test system, sourced by its driver and by every check
# file's functions (each runs in a bash of its own with E2E_FAMILY set).
# Results go to /e2e/result, one "PASS: family: what" or "FAIL: ..." a line.

readonly kE2eResult=/e2e/result
readonly kE2eUser=e2euser
readonly kE2eUid=1000

# check WHAT CMD ARGS...: records whether CMD succeeds. Returns 0 either way,
# so that a failed check does not end the function that made it.
check() {
  local what=$1
  shift
  if "$@"; then echo "PASS: ${E2E_FAMILY:-?}: $what" >>"$kE2eResult"
  else echo "FAIL: ${E2E_FAMILY:-?}: $what" >>"$kE2eResult"; fi
  return 0
}

# note TEXT: a line of information in the results (neither pass nor fail).
note() { echo "INFO: ${E2E_FAMILY:-?}: $*" >>"$kE2eResult"; }

# as_user CMD ARGS...: CMD as the unprivileged e2euser, in its home, with a
# session bus of its own (not a login shell).
as_user() {
  local run=/run/user/$kE2eUid
  [ -d "$run" ] || install -d -m 0700 -o "$kE2eUser" -g "$kE2eUser" "$run"
  (cd "/home/$kE2eUser" && runuser -u "$kE2eUser" -- env XDG_RUNTIME_DIR="$run" dbus-run-session -- "$@")
}

# e2e_example PATH: where the shipped file PATH (e.g. examples/payloads/
# proxy-http.yml) is in the test system.
e2e_example() { echo "/e2e/src/$1"; }
