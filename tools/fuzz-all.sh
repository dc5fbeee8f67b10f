#!/usr/bin/env bash
# Runs every fuzz target for a while:  tools/fuzz-all.sh [-j JOBS] SECONDS
# Builds them all once in build-fuzz/, then runs each through tools/fuzz.sh,
# JOBS at a time (default 1), each for SECONDS. Each run's output goes to
# build-fuzz/logs/TARGET.log; a table of executions and outcomes follows.
# Exits non-zero when any target found something (see build-fuzz/findings/).
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: tools/fuzz-all.sh [-j JOBS] SECONDS"
jobs=1
if [ "${1:-}" = "-j" ]; then
  jobs=${2:?$usage}
  shift 2
fi
seconds=${1:?$usage}
case "$jobs$seconds" in *[!0-9]*) echo "$usage" >&2; exit 2 ;; esac

# The targets are the ones fuzz/CMakeLists.txt declares, one per line.
mapfile -t targets < <(sed -n 's/^nimbal_fuzz_target(\([a-z0-9_]*\))$/\1/p' fuzz/CMakeLists.txt)
[ ${#targets[@]} -gt 0 ] || { echo "fuzz-all: no targets in fuzz/CMakeLists.txt" >&2; exit 1; }

bash tools/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DNIMBAL_FUZZ=ON -DNIMBAL_SANITIZE=ON -DNIMBAL_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(( jobs > 4 ? 4 : jobs < 2 ? 2 : jobs ))" --target "${targets[@]}" >/dev/null

mkdir -p build-fuzz/logs
export NIMBAL_FUZZ_BUILT=1
printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} sh -c 'tools/fuzz.sh "$1" "$2" >"build-fuzz/logs/$1.log" 2>&1; echo "$?" >"build-fuzz/logs/$1.status"' \
    sh {} "$seconds"

failed=0
printf '%-24s %12s %8s %s\n' target executions seconds outcome
for t in "${targets[@]}"; do
  log=build-fuzz/logs/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  if [ "$(cat "build-fuzz/logs/$t.status")" = 0 ]; then
    outcome=clean
  else
    outcome="FOUND SOMETHING: $(grep -m1 -E '^==[0-9]+==|SUMMARY|Test unit written' "$log" || tail -1 "$log")"
    failed=1
  fi
  printf '%-24s %12s %8s %s\n' "$t" "${execs:-?}" "${took:-?}" "$outcome"
done
if [ "$failed" != 0 ]; then
  for t in "${targets[@]}"; do
    [ "$(cat "build-fuzz/logs/$t.status")" = 0 ] && continue
    echo "--- $t (build-fuzz/logs/$t.log, input in build-fuzz/findings/$t/)"
    tail -n 40 "build-fuzz/logs/$t.log"
  done
fi
exit "$failed"
