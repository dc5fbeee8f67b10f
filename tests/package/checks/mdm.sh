# shellcheck shell=bash
# mdm: the daemon reports the device as managed by the profile's server, the
# enrollment record and cloud-init's merged configuration carry the
# endpoints, and the default user's password stays locked.

mdm_call() {
  busctl call quabe.nimbalos.ProfileService /quabe/nimbalos/ProfileService quabe.nimbalos.IProfileService "$@"
}

# What cloud-init makes of its configuration files, merged as every stage
# merges them: the MDM block and the default user's password lock.
mdm_cloud_view() {
  /usr/bin/python3 - <<'PY'
from cloudinit import stages
init = stages.Init()
cfg = init.cfg
print(cfg.get("nimbalos_mdm", {}).get("server_url"), init.distro.get_default_user().get("lock_passwd"))
PY
}

mdm_applied() {
  check "$1: the device is managed" test "$(mdm_call IsDeviceManaged)" = "b true"
  check "$1: the daemon names the management server" \
    test "$(mdm_call GetMdmServerUrl)" = 's "https://mdm.example.com/api/device"'
  check "$1: the enrollment record names the server, the check-in URL and the rights" bash -c \
    'grep -qx "server_url=https://mdm.example.com/api/device" /etc/nimbalprofiled/mdm.conf &&
     grep -qx "checkin_url=https://mdm.example.com/api/checkin" /etc/nimbalprofiled/mdm.conf &&
     grep -qx "access_rights=7" /etc/nimbalprofiled/mdm.conf &&
     [ "$(stat -c %a /etc/nimbalprofiled/mdm.conf)" = 640 ]'
  check "$1: cloud-init's configuration holds the server and keeps the default user locked" \
    test "$(mdm_cloud_view)" = "https://mdm.example.com/api/device True"
}

mdm_removed() {
  check "the device is no longer managed" test "$(mdm_call IsDeviceManaged)" = "b false"
  check "the enrollment record is gone" test ! -e /etc/nimbalprofiled/mdm.conf
  check "cloud-init's configuration no longer holds the server" test "$(mdm_cloud_view)" = "None True"
}
