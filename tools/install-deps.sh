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
  # the formatting and shell-script checks
  clang-format shellcheck
  # the sandbox and the integration tests
  util-linux iproute2 procps dbus openssl ca-certificates python3 python3-dbus
  python3-dbusmock python3-gi python3-yaml socat
  # the real consumers of the generated configuration
  nftables dconf-cli dconf-service network-manager libpwquality-tools
  cracklib-runtime libnss3-tools systemd apt
  network-manager-strongswan network-manager-l2tp
  # directory, desktop and first-boot consumers: nslcd, libldap (through
  # python3-ldap), GSettings over dconf with the desktop schemas, cloud-init
  nslcd libnss-ldapd python3-ldap libglib2.0-bin gsettings-desktop-schemas dconf-gsettings-backend
  cloud-init
  # password lockout through a real PAM stack, the time-sync daemon
  pamtester systemd-timesyncd
  # the password quality check in the PAM stack the password policy needs
  libpam-pwquality
)

# systemd-resolved is unpacked for the tests, not installed: installing it
# takes over the host's /etc/resolv.conf.
readonly resolved_dir=/var/cache/nimbalprofiled-tests/systemd-resolved
unpack_resolved() {
  [ -x "$resolved_dir/lib/systemd/systemd-resolved" ] && return 0
  [ "$(id -u)" -eq 0 ] || { echo "install-deps: run as root to unpack systemd-resolved" >&2; return 1; }
  local tmp
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download -qq systemd-resolved 2>/dev/null) &&
    mkdir -p "$resolved_dir" && dpkg-deb -x "$tmp"/systemd-resolved_*.deb "$resolved_dir"
  local rc=$?
  rm -rf "$tmp"
  return $rc
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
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
fi
unpack_resolved || echo "install-deps: systemd-resolved not unpacked; its consumer test falls back to the text" >&2
