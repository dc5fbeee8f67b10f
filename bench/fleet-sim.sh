#!/usr/bin/env bash
# Builds and runs the fleet simulation of the enrollment retry schedule; takes
# seconds once built:
#   bash bench/fleet-sim.sh [devices]
set -euo pipefail
cd "$(dirname "$0")/.."
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DNIMBAL_BENCH=ON &&
  cmake --build build-bench -j"$(nproc)" --target nimbal_fleet_sim; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  exit 1
fi
build-bench/bench/nimbal_fleet_sim "$@"
