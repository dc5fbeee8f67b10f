#!/usr/bin/env bash
# The outside peer: applying a Wi-Fi + proxy + firewall profile through the
# daemon, against ansible-playbook -c local writing the same files with copy
# tasks, both inside the sandbox (with a real NetworkManager, as on a desktop).
# Prints one row in bus_bench's format; its ratio is Ansible's time over the
# daemon's, how many times faster the daemon applies.
#   bench/ansible-compare.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "$1")
if ! dpkg-query -W -f='${Status}' ansible-core 2>/dev/null | grep -q 'install ok installed'; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends ansible-core >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends ansible-core >/dev/null; }
fi

exec bash tools/sandbox/nimbal-sandbox --nm -- bash -c '
set -euo pipefail
build=$1
ctl=$build/tools/ctl/nimbalprofilectl
profile=bench/ansible-profile.yml
uuid=bench-peer-0001
rounds=21
now_us() { echo "${EPOCHREALTIME/./}"; }
median() { printf "%s\n" "$@" | sort -n | sed -n "$(( $# / 2 + 1 ))p"; }

# Its commands write their output to its stdout, the journal under systemd.
"$build/src/nimbalprofiled" >/dev/null &
daemon=$!
trap "kill $daemon 2>/dev/null; wait $daemon 2>/dev/null" EXIT
for _ in $(seq 1 200); do "$ctl" list >/dev/null 2>&1 && break; sleep 0.05; done

# The daemon, through the CLI: each round removes the profile (not timed)
# and installs it again, so every timed install applies from scratch.
times=()
for _ in $(seq 1 $rounds); do
  "$ctl" remove "$uuid" >/dev/null 2>&1 || true
  t0=$(now_us)
  "$ctl" install "$profile" >/dev/null
  times+=($(( $(now_us) - t0 )))
done
daemon_us=$(median "${times[@]}")

# The floor of that install: the four command lines its handlers run, as
# they run them (through sh), with the files of the profile in place.
times=()
for _ in $(seq 1 $rounds); do
  t0=$(now_us)
  sh -c "dbus-send --system --print-reply --dest=org.freedesktop.NetworkManager /org/freedesktop/NetworkManager org.freedesktop.NetworkManager.ReloadConnections 2>/dev/null || true" >/dev/null
  sh -c "nmcli general reload 2>/dev/null"
  sh -c "nft -f /etc/nftables.d/nimbalos.nft 2>/dev/null"
  sh -c "systemctl enable nftables 2>/dev/null" >/dev/null || true
  times+=($(( $(now_us) - t0 )))
done
commands_us=$(median "${times[@]}")

# The same files, written by Ansible copy tasks.
files=$("$ctl" --json preview "$profile" --root "$(mktemp -d)" | python3 -c "import json,sys; print(\"\n\".join(json.load(sys.stdin)[\"files\"]))")
play=$(mktemp --suffix=.yml)
{
  echo "- hosts: localhost"
  echo "  gather_facts: false"
  echo "  tasks:"
  for f in $files; do
    mode=$(stat -c %a "$f")
    echo "    - copy: {src: \"$f\", dest: \"$f.ansible\", mode: \"0$mode\"}"
  done
} >"$play"
export ANSIBLE_LOCALHOST_WARNING=False ANSIBLE_INVENTORY_UNPARSED_WARNING=False
times=()
for _ in 1 2 3; do
  for f in $files; do rm -f "$f.ansible"; done
  t0=$(now_us)
  ansible-playbook -c local -i localhost, "$play" >/dev/null
  times+=($(( $(now_us) - t0 )))
done
ansible_us=$(median "${times[@]}")

python3 -c "import sys; d, a = int(sys.argv[1]), int(sys.argv[2]); print(\"apply Wi-Fi + proxy + firewall profile\t%.1f\tms\tansible-playbook copy tasks\t%.1f\t%.3f\thigher\t>=100\" % (d / 1000, a / 1000, a / d))" "$daemon_us" "$ansible_us"
python3 -c "import sys; d, c = int(sys.argv[1]), int(sys.argv[2]); print(\"  of it the 4 handler commands run alone\t%.1f\tms\tapply through the daemon\t%.1f\t%.3f\thigher\t-\" % (c / 1000, d / 1000, c / d))" "$daemon_us" "$commands_us"
' bash "$build"
