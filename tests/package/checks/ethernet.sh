# shellcheck shell=bash
# The wired 802.1X connection as NetworkManager holds it (nmcli, secrets
# included) after install and reboot, and gone after removal.

readonly kEthernetName=nimbalos-ethernet-34f4cfb5-2baf-48a1-8462-6235503aa11e

# ethernet_shows PROPERTY VALUE
ethernet_shows() { [ "$(nmcli -s -e no -g "$1" connection show "$kEthernetName" 2>&1)" = "$2" ]; }

ethernet_applied() {
  nm-online -s -q -t 60 || note "NetworkManager's start-up did not finish within 60 s"
  check "$1: nmcli lists $kEthernetName" nmcli -g connection.id connection show "$kEthernetName"
  local pair
  for pair in connection.type=802-3-ethernet connection.autoconnect=yes connection.interface-name= \
    802-1x.eap=peap 802-1x.identity=jdoe 802-1x.password=Wired-Staff-2024 \
    802-1x.anonymous-identity=anonymous@example.com 802-1x.phase2-auth=mschapv2; do
    check "$1: ${pair%%=*} is '${pair#*=}'" ethernet_shows "${pair%%=*}" "${pair#*=}"
  done
}

ethernet_removed() {
  check "nmcli no longer lists $kEthernetName" bash -c '! nmcli connection show "$1" >/dev/null 2>&1' _ "$kEthernetName"
  check "no Ethernet keyfile of the daemon is left" \
    bash -c '! compgen -G "/etc/NetworkManager/system-connections/nimbalos-ethernet-*"'
}
