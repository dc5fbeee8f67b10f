#!/usr/bin/env bash
# Installs, only when missing, every Debian package the build, the tests and
# the demo need. Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config git
  libyaml-dev libssl-dev libdbus-1-dev libsystemd-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libyaml-cpp-dev
  # sanitizers and fuzzing
  clang libclang-rt-14-dev
  # the sandbox and the integration tests
  util-linux iproute2 procps dbus openssl ca-certificates python3 python3-dbus
  python3-dbusmock python3-gi python3-yaml socat
  # the real consumers of the generated configuration
  nftables dconf-cli dconf-service network-manager libpwquality-tools
  cracklib-runtime libnss3-tools systemd apt
  # directory, desktop and first-boot consumers: nslcd, libldap (through
  # python3-ldap), GSettings over dconf with the desktop schemas, cloud-init
  nslcd python3-ldap libglib2.0-bin gsettings-desktop-schemas dconf-gsettings-backend
  cloud-init
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Packages such as nslcd or NetworkManager would start their services on the
# host; the tests run them only inside the sandbox.
policy=/usr/sbin/policy-rc.d
added_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 0755 "$policy" && added_policy=1
fi
trap 'if [ "$added_policy" = 1 ]; then rm -f "$policy"; fi' EXIT
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
