#!/usr/bin/env bash
# The daemon's main job, shown end to end without touching this machine:
# builds nimbalprofiled, starts it in a namespace sandbox (private /etc,
# /var/lib, /run and system bus), installs the example profiles over the bus,
# lists them, shows one profile and the files it wrote, removes it with its
# removal password and stops the daemon. Run as root.
set -euo pipefail
kSelf=$(readlink -f "$0")
readonly kSelf
cd "$(dirname "$kSelf")/.."

readonly kBuild=build
readonly kOffice=4b992e90-7be3-4111-8a01-258d552693c3
readonly kOfficePassword=Office-Removal-Demo-2024

say() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }
indent() { sed 's/^/    /'; }

# Inside the sandbox: everything below changes only the sandbox's own world.
demo() {
  local ctl=$kBuild/tools/ctl/nimbalprofilectl work
  work=$(mktemp -d)

  say "Making a throw-away profile-signing CA (the daemon trusts it as /etc/nimbalprofiled/profile_ca.pem)"
  # The same scripts an administrator follows in the guide.
  local top=$PWD signing=$PWD/examples/signing
  (cd "$work" && sh "$signing/make-profile-ca.sh") >"$work/ca.log" 2>&1 || { cat "$work/ca.log" >&2; exit 1; }
  mkdir -p /etc/nimbalprofiled
  cp "$work/profile-ca.pem" /etc/nimbalprofiled/profile_ca.pem
  openssl x509 -in "$work/signer.pem" -noout -subject -issuer | indent

  say "Starting nimbalprofiled"
  touch "$work/before"
  "$kBuild/src/nimbalprofiled" &
  local pid=$! deadline=$((SECONDS + 10))
  until grep -q "^pid=$pid.*READY=1" "$NIMBAL_SANDBOX_DIR/notify.log"; do
    kill -0 "$pid" 2>/dev/null || { echo "the daemon exited early" >&2; exit 1; }
    [ "$SECONDS" -lt "$deadline" ] || { echo "the daemon did not get ready" >&2; exit 1; }
    sleep 0.05
  done
  echo "    pid $pid is ready and owns quabe.nimbalos.ProfileService"

  say "Installing the example profiles over the system bus"
  local f name
  for f in examples/*.yml; do
    name=${f##*/}
    if grep -q 'type: removal-password' "$f"; then
      # A removal password is only accepted from a trusted signer.
      (cd "$work" && sh "$signing/sign-profile.sh" "$top/$f" "$name.p7m")
      printf '    %-22s %-12s -> %s\n' "$name" "(CMS-signed)" "$("$ctl" install "$work/$name.p7m")"
    else
      printf '    %-22s %-12s -> %s\n' "$name" "" "$("$ctl" install "$f")"
    fi
  done

  say "nimbalprofilectl list"
  "$ctl" list | indent

  say "nimbalprofilectl info $kOffice"
  "$ctl" info "$kOffice" | indent

  say "nimbalprofilectl status"
  "$ctl" status | indent || true

  say "Some of the configuration files the profiles wrote"
  find /etc -type f -newer "$work/before" ! -path '/etc/nimbalprofiled/*' | sort | indent
  local shown=0
  for f in /etc/NetworkManager/system-connections/* /etc/systemd/timesyncd.conf.d/* /etc/security/pwquality.conf.d/*; do
    [ -f "$f" ] && [ "$f" -nt "$work/before" ] || continue
    echo "    --- $f"
    # Keyfiles carry the network's key; the demo shows it masked.
    sed -E 's/^(psk|password)=.*/\1=********/' "$f" | indent
    shown=$((shown + 1))
    [ "$shown" -lt 3 ] || break
  done

  say "Removing the office profile without its password, then with it"
  "$ctl" remove "$kOffice" --password-file /dev/null 2>&1 | indent || true
  printf '%s' "$kOfficePassword" > "$work/password"
  "$ctl" remove "$kOffice" --password-file "$work/password" | indent
  "$ctl" list | indent

  say "Stopping the daemon (SIGTERM)"
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  echo "    exit status $status"

  say "The daemon's log lines (syslog inside the sandbox)"
  grep -E 'nimbalprofiled\[[0-9]+\]: (nimbalprofiled|\[installProfileDirect\])' "$NIMBAL_SANDBOX_DIR/syslog.log" |
    grep -vE ': nimbalprofiled: (exec|command failed)' | sed -E 's/^<[0-9]+>//' | indent
  rm -rf "$work"
}

if [ "${1:-}" = "--in-sandbox" ]; then
  demo
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run as root (the sandbox needs namespaces; this machine is not changed)" >&2
  exit 1
fi
say "Installing missing packages"
bash tools/install-deps.sh
say "Building"
cmake -S . -B "$kBuild" >/dev/null
cmake --build "$kBuild" -j4 --target nimbalprofiled nimbalprofilectl >/dev/null
echo "    $kBuild/src/nimbalprofiled, $kBuild/tools/ctl/nimbalprofilectl"
exec tools/sandbox/nimbal-sandbox -- bash "$kSelf" --in-sandbox
