# shellcheck shell=bash
# first-boot: cloud-init's merged configuration keeps the network alone,
# skips the package run and the skipped modules (and only those); new
# accounts start with GNOME Initial Setup's stamp; a preinstalled first-boot
# profile is written by the early unit, before cloud-init's first stage.

readonly kFbDir=/e2e/first-boot
readonly kFbPayload=18319a17-ea04-4d72-b1c2-ece7fbf163cd
readonly kFbPreinstalled=/etc/nimbalprofiled/preinstalled/90-e2e-first-boot.nconfig
readonly kFbPreinstalledUuid=e2e-preinstalled-first-boot
readonly kFbPreinstalledPayload=e2e-preinstalled-first-boot-payload

# cloud-init's configuration as every stage of it merges it: the settings of
# the drop-in, then one line per module list with its module names.
fb_cloud_settings() {
  /usr/bin/python3 - <<'PY'
from cloudinit import stages
c = stages.Init().cfg
print(c.get("network"), c.get("package_update"), c.get("package_upgrade"), c.get("ssh_pwauth"),
      c.get("resize_rootfs"), repr(c.get("final_message")))
PY
}
fb_cloud_modules() {
  /usr/bin/python3 - <<'PY'
from cloudinit import stages
c = stages.Init().cfg
for key in ("cloud_init_modules", "cloud_config_modules", "cloud_final_modules"):
    print(key, *[m if isinstance(m, str) else m[0] for m in c.get(key, [])])
PY
}
# The module lists of before, without the modules the example skips.
fb_modules_without_skipped() {
  awk '{ line = $1; for (i = 2; i <= NF; i++)
           if ($i != "package-update-upgrade-install" && $i != "set-passwords" && $i != "ntp") line = line " " $i
         print line }' "$kFbDir/modules.before"
}
# What a new account's home starts with: useradd -m copies the skeleton.
fb_new_account_has_stamp() {
  local home
  home=$(mktemp -d)
  cp -a /etc/skel/. "$home"
  local rc=1
  [ -f "$home/.config/gnome-initial-setup-done" ] && rc=0
  rm -rf "$home"
  return $rc
}

fb_new_account_lacks_stamp() { ! fb_new_account_has_stamp; }

first_boot_prepare() {
  mkdir -p "$kFbDir"
  fb_cloud_modules >"$kFbDir/modules.before"
  fb_cloud_settings >"$kFbDir/settings.before"
  grep -q ' ntp ' "$kFbDir/modules.before" && grep -q ' set-passwords ' "$kFbDir/modules.before"
}

first_boot_applied() {
  local phase=$1 payload=$kFbPayload
  check "$phase: cloud-init leaves the network and packages alone" test "$(fb_cloud_settings)" = \
    "{'config': 'disabled'} False False False False ''"
  check "$phase: cloud-init runs every module but the skipped ones" \
    test "$(fb_cloud_modules)" = "$(fb_modules_without_skipped)"
  check "$phase: a new account starts with GNOME Initial Setup's stamp" fb_new_account_has_stamp
  check "$phase: sessions read the initial-setup key from the daemon's dconf database" \
    test "$(as_user dconf read /org/gnome/initial-setup/run-on-guest)" = false
  if [ "$phase" = installed ]; then
    check "$phase: the first-boot stamp names the payload" test "$(cat /etc/nimbalprofiled/firstboot.done)" = "$payload"
    # For the reboot: a preinstalled first-boot profile, as an image ships it.
    sed -e "s/^uuid: .*/uuid: $kFbPreinstalledUuid/" -e "s/^    uuid: .*/    uuid: $kFbPreinstalledPayload/" \
      "$(e2e_example examples/payloads/first-boot.yml)" >"$kFbPreinstalled"
    return 0
  fi
  check "$phase: the early unit applied the preinstalled profile" bash -c \
    'journalctl -b -u nimbalprofiled-firstboot --no-pager | grep -q "\[FirstBootHandler\] first-boot complete" &&
     [ "$(systemctl show -p Result --value nimbalprofiled-firstboot)" = success ]'
  check "$phase: the early unit is ordered before cloud-init's first stage" bash -c \
    'systemctl show -p Before --value nimbalprofiled-firstboot | tr " " "\n" | grep -qx cloud-init-local.service'
  check "$phase: the early unit ended before the system's early boot did" bash -c \
    '[ "$(systemctl show -p ExecMainExitTimestampMonotonic --value nimbalprofiled-firstboot)" -le \
       "$(systemctl show -p ActiveEnterTimestampMonotonic --value sysinit.target)" ]'
  check "$phase: the first-boot stamp names the preinstalled payload" \
    test "$(cat /etc/nimbalprofiled/firstboot.done)" = "$kFbPreinstalledPayload"
  # The daemon installed the preinstalled profile at its start; it is not one
  # of the examples the framework removes.
  check "$phase: the preinstalled profile is removed" nimbalprofilectl remove "$kFbPreinstalledUuid"
  rm -f "$kFbPreinstalled"
}

first_boot_removed() {
  check "cloud-init's settings are as before" test "$(fb_cloud_settings)" = "$(cat "$kFbDir/settings.before")"
  check "cloud-init runs every module again" test "$(fb_cloud_modules)" = "$(cat "$kFbDir/modules.before")"
  check "a new account no longer gets the stamp" fb_new_account_lacks_stamp
  check "sessions no longer read the initial-setup key" test -z "$(as_user dconf read /org/gnome/initial-setup/run-on-guest)"
}
