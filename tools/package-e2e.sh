#!/usr/bin/env bash
# Builds the Debian package, bootstraps a minimal Debian 12, boots it under a
# real systemd (systemd-nspawn inside the project's sandbox), installs the
# package there and checks it. Needs root and a Debian mirror; a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

bash tools/build-deb.sh
for p in debootstrap systemd-container; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" >/dev/null
done

# The sandbox keeps /work visible, not /tmp or /var/tmp.
mkdir -p out
work=$(mktemp -d "$top/out/e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
# The package's run-time dependencies come in with the bootstrap: the booted
# system has no network.
deps=systemd,systemd-sysv,dbus,apt,util-linux,libyaml-0-2,libssl3,libcurl4,libsystemd0,libdbus-1-3
echo "bootstrapping Debian 12 (minbase)..."
debootstrap --variant=minbase --include="$deps" bookworm "$root" >"$work/debootstrap.log" 2>&1 || {
  tail -n 20 "$work/debootstrap.log"
  exit 1
}
mkdir -p "$root/e2e"
cp out/nimbalprofiled_*.deb "$root/e2e/nimbalprofiled.deb"
cp tests/package/profile.yml "$root/e2e/"
install -m 0755 tests/package/e2e-check.sh "$root/usr/local/sbin/nimbal-e2e-check"
cat >"$root/etc/systemd/system/nimbal-e2e.service" <<'UNIT'
[Unit]
Description=nimbalprofiled package check
After=multi-user.target dbus.service
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/nimbal-e2e-check
[Install]
WantedBy=multi-user.target
UNIT
ln -s /etc/systemd/system/nimbal-e2e.service "$root/etc/systemd/system/multi-user.target.wants/nimbal-e2e.service"
echo "booting it under systemd-nspawn..."
timeout 300 bash tools/sandbox/nimbal-sandbox -- bash -c \
  "mount -t cgroup2 none /sys/fs/cgroup && systemd-nspawn -q -D '$root' --register=no --keep-unit --private-network --boot" \
  >"$work/boot.log" 2>&1 </dev/null || true
if [ ! -s "$root/e2e/result" ]; then
  echo "the test system produced no result; boot log:"
  tail -n 40 "$work/boot.log"
  exit 1
fi
cat "$root/e2e/result"
! grep -q '^FAIL' "$root/e2e/result"
