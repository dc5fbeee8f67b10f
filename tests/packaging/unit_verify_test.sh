#!/usr/bin/env bash
# systemd-analyze verify on the configured unit, pointed at the built daemon
# (verify insists that ExecStart names an executable). Any warning fails.
set -euo pipefail
unit=$1 daemon=$2
command -v systemd-analyze > /dev/null || { echo "no systemd-analyze, skipping" >&2; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=.*|ExecStart=$daemon|" "$unit" > "$dir/${unit##*/}"
out=$(systemd-analyze verify --man=no "$dir/${unit##*/}" 2>&1) || { echo "$out" >&2; exit 1; }
[ -z "$out" ] || { echo "$out" >&2; exit 1; }
echo "ok: ${unit##*/} verifies"
