#!/usr/bin/env bash
# Builds in Release mode, runs the micro-benchmarks and, inside the sandbox,
# the end-to-end figures, and prints one table: figure, reference, ratio.
#   tools/bench.sh            print the table
#   tools/bench.sh --docs     also write it to docs/benchmarks.md
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DNIMBAL_BENCH=ON -DNIMBAL_TESTS=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target nimbal_bench nimbal_bus_bench nimbalprofiled >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

build-bench/bench/nimbal_bench --benchmark_min_time=0.3 --benchmark_format=json >"$out/micro.json" 2>/dev/null
NIMBAL_DAEMON_BIN=$PWD/build-bench/src/nimbalprofiled \
  bash tools/sandbox/nimbal-sandbox -- build-bench/bench/nimbal_bus_bench >"$out/bus.tsv"
bash bench/ansible-compare.sh build-bench >>"$out/bus.tsv" 2>"$out/ansible.log" || true

python3 bench/report.py "$out/micro.json" "$out/bus.tsv" >"$out/table.md"
cat "$out/table.md"
if [ "${1:-}" = "--docs" ]; then
  {
    echo "# Benchmarks"
    echo
    echo "Latest run of \`bash tools/bench.sh --docs\` on $(nproc) cores, $(free -g | awk '/Mem:/{print $2}') GiB,"
    echo "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(date -u +%F)."
    echo "Ratios compare figures taken side by side in the same run; absolute times on shared machines are noise."
    echo
    cat "$out/table.md"
  } >docs/benchmarks.md
fi
