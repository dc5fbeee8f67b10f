#!/usr/bin/env bash
# systemd-analyze verify on the configured unit, pointed at the built daemon
# (verify insists that ExecStart names an executable). Any warning fails.
# Then the unit's sandboxing: the exposure systemd-analyze gives it must stay
# at most 3.0 (measured offline, as in the booted package check).
set -euo pipefail
unit=$1 daemon=$2
command -v systemd-analyze > /dev/null || { echo "no systemd-analyze, skipping" >&2; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=.*|ExecStart=$daemon|" "$unit" > "$dir/${unit##*/}"
out=$(systemd-analyze verify --man=no "$dir/${unit##*/}" 2>&1) || { echo "$out" >&2; exit 1; }
[ -z "$out" ] || { echo "$out" >&2; exit 1; }
security=$(systemd-analyze security --offline=true --no-pager "$dir/${unit##*/}" 2>&1) || { echo "$security" >&2; exit 1; }
score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$security")
awk -v s="$score" 'BEGIN { exit !(s != "" && s + 0 <= 3.0) }' || { echo "$security" >&2; echo "exposure ${score:-?} is above 3.0" >&2; exit 1; }
echo "ok: ${unit##*/} verifies, exposure $score"
