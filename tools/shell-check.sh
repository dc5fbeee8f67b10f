#!/usr/bin/env bash
# Runs shellcheck (warnings and errors) over every tracked shell script: files
# named *.sh, files whose first line starts a shell, and the bash completion.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts=()
while IFS= read -r -d '' f; do
  [ -f "$f" ] || continue
  case "$f" in
    *.sh) scripts+=("$f") ;;
    *)
      IFS= read -r first <"$f" || true
      if [[ "$first" =~ ^#!.*[/\ ](ba|da)?sh([[:space:]]|$) ]]; then scripts+=("$f"); fi
      ;;
  esac
done < <(git ls-files -z)

shellcheck -S warning -- "${scripts[@]}"
shellcheck -S warning --shell=bash -- packaging/nimbalprofilectl.bash-completion
