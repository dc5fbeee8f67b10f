#!/usr/bin/env bash
# Builds and runs the fleet simulation of the enrollment retry schedule:
#   bash bench/fleet-sim.sh [devices]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DNIMBAL_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target nimbal_fleet_sim >/dev/null
exec build-bench/bench/nimbal_fleet_sim "$@"
