#!/usr/bin/env bash
# nimbalprofilectl's bash completion, sourced as bash-completion loads it,
# with the real daemon on the sandbox's bus and the built tool: commands,
# options, files and folders, and the installed uuids for info, remove and
# status.
#   completion_test.sh COMPLETION_FILE DAEMON CTL
set -euo pipefail
completion=$1 daemon=$2 ctl=$3
work=$(mktemp -d)
"$daemon" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT

owned() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:quabe.nimbalos.ProfileService 2>/dev/null | grep -q 'boolean true'
}
for ((i = 0; i < 200; i++)); do owned && break; sleep 0.05; done
owned || { echo "FAIL: the daemon did not take its bus name" >&2; exit 1; }

mkdir -p "$work/bin" "$work/files/dir.d"
ln -s "$ctl" "$work/bin/nimbalprofilectl"
PATH=$work/bin:$PATH
for uuid in completion-one completion-two; do
  printf 'id: com.example.%s\nuuid: %s\npayloads: []\n' "$uuid" "$uuid" > "$work/files/$uuid.yml"
  nimbalprofilectl install "$work/files/$uuid.yml" > /dev/null
done

# shellcheck source=/dev/null
source "$completion"
[ "$(complete -p nimbalprofilectl)" = "complete -F _nimbalprofilectl nimbalprofilectl" ] ||
  { echo "FAIL: $(complete -p nimbalprofilectl)" >&2; exit 1; }

# What the completion offers for a command line whose last word is the one
# being completed, sorted and joined by blanks.
offers() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _nimbalprofilectl nimbalprofilectl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" || true
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' '
}

failed=0
# want | command line
while IFS='|' read -r want line; do
  read -ra words <<< "$line"
  [[ $line == *' ' ]] && words+=("")
  got=$(offers "${words[@]}")
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$line' offers '$got', not '$want'" >&2
    failed=1
  fi
done << CASES
info install|nimbalprofilectl in
info install list managed mdm-url monitor payloads preview remove status supervised targets validate verify|nimbalprofilectl --json 
managed mdm-url monitor|nimbalprofilectl m
completion-one completion-two|nimbalprofilectl info 
completion-two|nimbalprofilectl --json remove completion-t
completion-one completion-two|nimbalprofilectl status 
|nimbalprofilectl info completion-one 
|nimbalprofilectl payloads 
--help --json --password-file|nimbalprofilectl remove --
--ca --help --json --root --show-secrets|nimbalprofilectl preview --
--help --json --show-secrets|nimbalprofilectl payloads wifi --
$work/files/completion-one.yml|nimbalprofilectl validate $work/files/completion-o
$work/files/completion-two.yml|nimbalprofilectl remove --password-file $work/files/completion-t
$work/files/dir.d|nimbalprofilectl preview x.yml --root $work/files/d
CASES
[ $failed -eq 0 ] && echo "ok: completion"
exit $failed
