#!/usr/bin/env bash
# Builds in Release mode, runs the micro-benchmarks and, inside the sandbox,
# the end-to-end figures, and prints one table: figure, reference, ratio, goal.
#   tools/bench.sh            print the table
#   tools/bench.sh --docs     also put it, with the machine it ran on, into docs/benchmarks.md
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Shows the log of a step that failed, since its output is kept out of the way.
step() {
  local log=$1
  shift
  "$@" >"$out/$log" 2>&1 || {
    echo "bench: '$*' failed:" >&2
    tail -n 40 "$out/$log" >&2
    exit 1
  }
}

echo "bench: building (Release, build-bench/)" >&2
step configure.log cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DNIMBAL_BENCH=ON -DNIMBAL_TESTS=ON
step build.log cmake --build build-bench -j"$(nproc)" \
  --target nimbal_bench nimbal_bus_bench nimbal_verify_bench nimbal_rss_floor nimbalprofiled nimbalprofilectl

echo "bench: micro-benchmarks" >&2
step micro.log build-bench/bench/nimbal_bench --benchmark_min_time=0.2 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=json --benchmark_out="$out/micro.json"
echo "bench: the daemon over the bus, in the sandbox" >&2
NIMBAL_DAEMON_BIN=$PWD/build-bench/src/nimbalprofiled \
  step bus.log bash tools/sandbox/nimbal-sandbox -- build-bench/bench/nimbal_bus_bench
echo "bench: verification, in process and over the bus (about 2 minutes)" >&2
NIMBAL_DAEMON_BIN=$PWD/build-bench/src/nimbalprofiled \
  step verify.log bash tools/sandbox/nimbal-sandbox -- build-bench/bench/nimbal_verify_bench
echo "bench: the daemon against Ansible, in the sandbox" >&2
step ansible.log bash bench/ansible-compare.sh build-bench
cat "$out/bus.log" "$out/verify.log" "$out/ansible.log" | grep -P '^[^\t]+(\t[^\t]*){7}$' >"$out/rows.tsv"

python3 bench/report.py "$out/micro.json" "$out/rows.tsv" >"$out/table.md"
cat "$out/table.md"
if [ "${1:-}" = "--docs" ]; then
  {
    echo "Latest run of \`bash tools/bench.sh --docs\`, $(date -u +%F), on"
    echo "$(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, $(free -g | awk '/Mem:/{print $2}') GiB RAM,"
    echo "kernel $(uname -r), Debian $(cat /etc/debian_version) ($(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release))."
    echo
    cat "$out/table.md"
  } >"$out/latest.md"
  # Only the latest-run section is replaced; the rest of the page is written by hand.
  python3 - docs/benchmarks.md "$out/latest.md" <<'EOF'
import os
import sys

page, latest = sys.argv[1], open(sys.argv[2]).read()
begin, end = "<!-- latest run: begin -->\n", "<!-- latest run: end -->\n"
text = open(page).read() if os.path.exists(page) else "# Benchmarks\n\n" + begin + end
if begin not in text or end not in text:
    sys.exit("bench: " + page + " has lost its latest-run markers")
head, rest = text.split(begin, 1)
open(page, "w").write(head + begin + latest + end + rest.split(end, 1)[1])
EOF
fi
