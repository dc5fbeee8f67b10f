#!/usr/bin/env bash
# Checks that every tracked C++ source follows .clang-format:
#   tools/format-check.sh           lists each deviation, exits non-zero on any
#   tools/format-check.sh --apply   reformats the sources in place
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files -- '*.cpp' '*.h' '*.hpp' '*.cc' '*.c')
[ ${#sources[@]} -gt 0 ] || exit 0
case "${1:-}" in
  --apply) exec clang-format -i -- "${sources[@]}" ;;
  "") exec clang-format --dry-run --Werror -- "${sources[@]}" ;;
  *) echo "usage: tools/format-check.sh [--apply]" >&2; exit 2 ;;
esac
