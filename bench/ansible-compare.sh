#!/usr/bin/env bash
# The outside peer: applying a Wi-Fi + proxy + firewall profile through the
# daemon, against ansible-playbook -c local writing the same files with copy
# tasks, both inside the sandbox. Prints one row in bus_bench's format.
#   bench/ansible-compare.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "$1")
dpkg-query -W -f='${Status}' ansible-core 2>/dev/null | grep -q 'install ok installed' ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ansible-core >/dev/null

exec bash tools/sandbox/nimbal-sandbox -- bash -c '
set -euo pipefail
build=$1
ctl=$build/tools/ctl/nimbalprofilectl
profile=bench/ansible-profile.yml
rounds=20
"$build/src/nimbalprofiled" &
daemon=$!
trap "kill $daemon 2>/dev/null; wait $daemon 2>/dev/null" EXIT
for _ in $(seq 1 200); do "$ctl" list >/dev/null 2>&1 && break; sleep 0.05; done

# The daemon, through the CLI: each round removes the profile (not timed)
# and installs it again, so every timed install applies from scratch.
total=0
for _ in $(seq 1 $rounds); do
  "$ctl" remove bench-peer-0001 >/dev/null 2>&1 || true
  t0=$(date +%s%N)
  "$ctl" install "$profile" >/dev/null
  total=$(( total + $(date +%s%N) - t0 ))
done
daemon_us=$(( total / rounds / 1000 ))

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
a_rounds=3
start=$(date +%s%N)
for _ in $(seq 1 $a_rounds); do
  rm -f /etc/*/*.ansible /etc/*/*/*.ansible
  ansible-playbook -c local -i localhost, "$play" >/dev/null
done
end=$(date +%s%N)
ansible_us=$(( (end - start) / a_rounds / 1000 ))
python3 -c "import sys; d,a=int(sys.argv[1]),int(sys.argv[2]); print(\"apply Wi-Fi + proxy + firewall profile\t%.1f\tms\tansible-playbook copy tasks\t%.1f\t%.4f\" % (d/1000, a/1000, d/a))" "$daemon_us" "$ansible_us"
' bash "$build"
