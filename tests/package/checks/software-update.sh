# shellcheck shell=bash
# software-update: apt reads the periodic and unattended-upgrade settings of
# the profile, and only the administrator's once it is gone.

readonly kAptKeys='^(APT::Periodic::(Update-Package-Lists|Download-Upgradeable-Packages|Unattended-Upgrade)|Unattended-Upgrade::(MinimalSteps|InstallOnShutdown)) '

apt_settings() { apt-config dump | grep -E "$kAptKeys" | sort; }

software_update_prepare() {
  mkdir -p /e2e/software-update
  apt_settings >/e2e/software-update/before
}

software_update_applied() {
  local want
  want=$(printf '%s\n' \
    'APT::Periodic::Download-Upgradeable-Packages "1";' \
    'APT::Periodic::Unattended-Upgrade "1";' \
    'APT::Periodic::Update-Package-Lists "1";' \
    'Unattended-Upgrade::InstallOnShutdown "false";' \
    'Unattended-Upgrade::MinimalSteps "true";')
  check "$1: apt-config dump shows the profile's update policy" test "$(apt_settings)" = "$want"
}

software_update_removed() {
  check "apt-config dump shows the administrator's settings again" \
    test "$(apt_settings)" = "$(cat /e2e/software-update/before)"
}
