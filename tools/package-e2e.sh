#!/usr/bin/env bash
# Builds the Debian package, boots a Debian 12 holding the consumers a stock
# system has under a real systemd (systemd-nspawn inside the project's
# sandbox) and checks every shipped example profile there through its
# consumers: installed, after a reboot, and removed again, /etc then compared
# with its state before the first install. Then the package's own life cycle.
#
#   package-e2e.sh [--only FAMILY[,FAMILY...]] [--keep]
#
#   --only  run only these check files of tests/package/checks (every example
#           profile is installed and removed all the same)
#   --keep  keep the work folder under out/ (booted root, logs) for debugging
#
# Needs root. The bootstrapped root is cached in /var/cache/nimbalprofiled-e2e
# (or the folder NIMBAL_E2E_CACHE names) by the hash of its package list, so
# only the first run needs the package registry; runs in parallel share the
# cache safely. Prints one line per
# check and exits non-zero when any failed.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

usage() {
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0" >&2
  exit 2
}
only=
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --only) [ $# -ge 2 ] || usage; only=$2; shift ;;
    --keep) keep=1 ;;
    *) usage ;;
  esac
  shift
done
[ "$(id -u)" = 0 ] || { echo "package-e2e.sh: needs root" >&2; exit 77; }

readonly kCache=${NIMBAL_E2E_CACHE:-/var/cache/nimbalprofiled-e2e}
# Raised whenever the way the root is built changes, so old caches are not
# taken for new ones.
readonly kRecipe=1
# One boot installs, checks and reboots into the next; generous, as the first
# boot also runs every update hook of the CA store and the dconf compiler.
readonly kBootTimeout=1200
readonly kSuite=bookworm
readonly kMirror=http://deb.debian.org/debian

families=()
for f in tests/package/checks/*.sh; do
  [ -e "$f" ] || continue
  fam=$(basename "$f" .sh)
  if [ -n "$only" ] && ! grep -qx -- "$fam" <<<"${only//,/$'\n'}"; then continue; fi
  families+=("$fam")
done
if [ -n "$only" ]; then
  for fam in ${only//,/ }; do
    [ -e "tests/package/checks/$fam.sh" ] || { echo "package-e2e.sh: no check file tests/package/checks/$fam.sh" >&2; exit 2; }
  done
fi

bash tools/build-deb.sh
deb=$(ls -t out/nimbalprofiled_*.deb | head -n 1)
need=()
for p in debootstrap systemd-container openssl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# The booted system has no network: the package's own dependencies (first
# alternative of each, without versions) come in with the bootstrap.
base=(systemd systemd-sysv dbus apt util-linux)
mapfile -t depends < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g; /^$/d')
mapfile -t consumers < <(sed 's/#.*//; s/[[:space:]]//g; /^$/d' tests/package/consumers.list)
packages=$(printf '%s\n' "${base[@]}" "${depends[@]}" "${consumers[@]}" | sort -u)
key=$( (echo "recipe $kRecipe $kSuite"; echo "$packages") | sha256sum | cut -d' ' -f1)
image=$kCache/$key.tar

# Runs a command chrooted into a root under bootstrap, with /proc, /sys and
# /dev mounted in a private mount namespace that ends with it.
in_root() {
  local dir=$1; shift
  unshare --mount --propagation private --fork bash -c '
    set -e
    dir=$1; shift
    mount -t proc proc "$dir/proc"
    mount -t sysfs sysfs "$dir/sys"
    mount --rbind /dev "$dir/dev"
    exec chroot "$dir" "$@"' in_root "$dir" "$@"
}

# Bootstraps the root with every package and writes it to $image. Services
# are not started while installing (policy-rc.d), and debconf keeps each
# question's default, as an unattended install does.
build_image() {
  local tmp dir
  tmp=$(mktemp -d "$kCache/build.XXXXXX")
  # shellcheck disable=SC2064
  trap "rm -rf '$tmp'" RETURN
  dir=$tmp/root
  echo "bootstrapping Debian 12 with $(wc -l <<<"$packages") packages (cached for later runs)..."
  debootstrap --variant=minbase --include="$(printf '%s\n' "${base[@]}" "${depends[@]}" | sort -u | paste -sd,)" \
    "$kSuite" "$dir" "$kMirror" >"$tmp/debootstrap.log" 2>&1 || {
    tail -n 20 "$tmp/debootstrap.log"
    return 1
  }
  printf '#!/bin/sh\nexit 101\n' >"$dir/usr/sbin/policy-rc.d"
  chmod 0755 "$dir/usr/sbin/policy-rc.d"
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  # Everything is fetched before anything is installed: systemd-resolved
  # takes over /etc/resolv.conf when it is installed.
  local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -y -q --no-install-recommends)
  if ! { in_root "$dir" "${apt[@]}" update &&
    in_root "$dir" "${apt[@]}" install --download-only "${consumers[@]}" &&
    in_root "$dir" "${apt[@]}" install "${consumers[@]}" &&
    in_root "$dir" apt-get clean; } >"$tmp/apt.log" 2>&1; then
    tail -n 30 "$tmp/apt.log"
    return 1
  fi
  rm -f "$dir/usr/sbin/policy-rc.d"
  rm -rf "$dir/var/lib/apt/lists/"*
  echo "name-service lines after the unattended install:"
  grep -E '^(passwd|group|shadow):' "$dir/etc/nsswitch.conf" | sed 's/^/  /'
  tar --numeric-owner -C "$dir" -cf "$tmp/root.tar" .
  mv "$tmp/root.tar" "$image"
}

mkdir -p "$kCache"
if [ ! -s "$image" ]; then
  exec {lock}>"$image.lock"
  flock "$lock"
  # Another run may have built it while this one waited.
  [ -s "$image" ] || build_image
  exec {lock}>&-
fi

# The sandbox keeps /work visible, not /tmp or /var/tmp.
mkdir -p out
work=$(mktemp -d "$top/out/e2e.XXXXXX")
if [ "$keep" = 1 ]; then
  trap 'echo "work folder kept: $work"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
root=$work/root
mkdir "$root"
tar --numeric-owner -xpf "$image" -C "$root"

e2e=$root/e2e
mkdir -p "$e2e/checks" "$e2e/profiles" "$e2e/src"
cp "$deb" "$e2e/nimbalprofiled.deb"
cp tests/package/profile.yml "$e2e/"
cp -r examples "$e2e/src/"
cp tests/package/e2e-lib.sh "$e2e/lib.sh"
for fam in "${families[@]}"; do cp "tests/package/checks/$fam.sh" "$e2e/checks/"; done

# A throw-away profile-signing CA made and used with the documented scripts;
# every example is installed signed by it. The manifest lists what the test
# system installs, in order: signed file, example, removal policy, and for
# the policies that need one the signed replacement or the password.
signing=$work/signing
mkdir "$signing"
(cd "$signing" && sh "$top/examples/signing/make-profile-ca.sh") >"$work/signing.log" 2>&1
cp "$signing/profile-ca.pem" "$e2e/profile_ca.pem"
sign() { (cd "$signing" && sh "$top/examples/signing/sign-profile.sh" "$1" "$2"); }
n=0
for ex in $(ls examples/*.yml | sort) $(ls examples/removal/*.yml | sort) $(ls examples/payloads/*.yml | sort); do
  n=$((n + 1))
  signed=profiles/$(printf '%02d' "$n")-$(basename "$ex" .yml).der
  sign "$top/$ex" "$e2e/$signed"
  removal=$(sed -n 's/^  removal:[[:space:]]*\([a-z]*\).*/\1/p' "$ex")
  extra=-
  case "$removal" in
    locked)
      # Only a newer version of the same profile that lets itself be removed
      # gets a locked one off the system.
      sed 's/^\(  removal:[[:space:]]*\)locked/\1free/' "$ex" >"$work/unlocked.yml"
      extra=${signed%.der}-free.der
      sign "$work/unlocked.yml" "$e2e/$extra" ;;
    password)
      # The password of the removal-password payload, not of any other.
      extra=$(awk '/type: removal-password/ { f = 1 }
        f && /^ *password:/ { sub(/^ *password:[ \t]*"/, ""); sub(/"[ \t]*$/, ""); print; exit }' "$ex") ;;
    *) removal=free ;;
  esac
  printf '%s\t%s\t%s\t%s\n' "$signed" "$ex" "$removal" "$extra" >>"$e2e/profiles.list"
done

install -m 0755 tests/package/e2e-check.sh "$root/usr/local/sbin/nimbal-e2e-check"
# systemd-timesyncd skips itself in a container; the test system stands for
# a machine, where it runs. A vendor drop-in, so /etc stays stock.
mkdir -p "$root/usr/lib/systemd/system/systemd-timesyncd.service.d"
printf '[Unit]\nConditionVirtualization=\n' >"$root/usr/lib/systemd/system/systemd-timesyncd.service.d/nimbal-e2e.conf"
cat >"$root/etc/systemd/system/nimbal-e2e.service" <<'UNIT'
[Unit]
Description=nimbalprofiled end-to-end check
After=multi-user.target dbus.service
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/nimbal-e2e-check
TimeoutStartSec=infinity
[Install]
WantedBy=multi-user.target
UNIT
ln -s /etc/systemd/system/nimbal-e2e.service "$root/etc/systemd/system/multi-user.target.wants/nimbal-e2e.service"

# A second boot of the same root is the reboot. nspawn leaves /etc alone
# (time zone, resolv.conf), so that the comparison sees only the system's
# own changes.
boot() {
  timeout "$kBootTimeout" bash tools/sandbox/nimbal-sandbox -- bash -c \
    "mount -t cgroup2 none /sys/fs/cgroup && systemd-nspawn -q -D '$root' --register=no --keep-unit \
     --private-network --timezone=off --resolv-conf=off --link-journal=no --boot" \
    >"$work/boot$1.log" 2>&1 </dev/null || true
}
ok=1
for b in 1 2; do
  echo "boot $b of 2..."
  boot "$b"
  if [ ! -e "$e2e/boot$b.done" ]; then
    echo "boot $b did not finish its checks; its console:"
    tail -n 40 "$work/boot$b.log"
    echo "its check log:"
    tail -n 40 "$e2e/log$b" 2>/dev/null || true
    ok=0
    break
  fi
done
[ -e "$e2e/result" ] && cat "$e2e/result"
pass=$(grep -c '^PASS' "$e2e/result" 2>/dev/null || true)
fail=$(grep -c '^FAIL' "$e2e/result" 2>/dev/null || true)
[ "$ok" = 1 ] || fail=$((fail + 1))
echo "e2e: ${pass:-0} passed, ${fail:-0} failed"
[ "${fail:-0}" = 0 ]
