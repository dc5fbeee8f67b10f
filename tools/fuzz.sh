#!/usr/bin/env bash
# Runs one fuzz target for a while:  tools/fuzz.sh TARGET SECONDS
# Builds with clang, libFuzzer, ASan and UBSan in build-fuzz/, starts from the
# kept corpus fuzz/corpus/TARGET/ and puts what it learns in
# build-fuzz/corpus/TARGET/ and what breaks in build-fuzz/findings/TARGET/.
# Fix each finding, then copy its input into fuzz/corpus/TARGET/ so the normal
# test run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: tools/fuzz.sh TARGET SECONDS (targets: $(cd fuzz/corpus && echo *))"
target=${1:?$usage}
seconds=${2:?$usage}
[ -d "fuzz/corpus/$target" ] || { echo "$usage" >&2; exit 2; }

# tools/fuzz-all.sh builds every target once and sets NIMBAL_FUZZ_BUILT.
if [ -z "${NIMBAL_FUZZ_BUILT:-}" ]; then
  bash tools/install-deps.sh
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DNIMBAL_FUZZ=ON -DNIMBAL_SANITIZE=ON -DNIMBAL_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-fuzz -j4 --target "$target"
fi

work=build-fuzz/corpus/$target
findings=build-fuzz/findings/$target
mkdir -p "$work" "$findings"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
exec "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -max_len=65536 \
  -artifact_prefix="$findings/" -print_final_stats=1 "$work" "fuzz/corpus/$target"
