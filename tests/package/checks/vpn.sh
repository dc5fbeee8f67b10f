# shellcheck shell=bash
# The IKEv2 and L2TP connections as NetworkManager holds them (nmcli, the
# stored key included) after install and reboot, and gone after removal.

readonly kVpnIkev2=nimbalos-vpn-878776f2-dc72-49e4-a332-ef2147d73d48
readonly kVpnL2tp=nimbalos-vpn-9cb73941-d28a-40d2-b69f-62f6fb2e0366

# vpn_shows CONNECTION PROPERTY VALUE
vpn_shows() { [ "$(nmcli -s -e no -g "$2" connection show "$1" 2>&1)" = "$3" ]; }

vpn_applied() {
  nm-online -s -q -t 60 || note "NetworkManager's start-up did not finish within 60 s"
  check "$1: nmcli lists the IKEv2 connection" nmcli -g connection.id connection show "$kVpnIkev2"
  check "$1: IKEv2 goes through the strongSwan plug-in" vpn_shows "$kVpnIkev2" vpn.service-type \
    org.freedesktop.NetworkManager.strongswan
  check "$1: IKEv2 server and identity" vpn_shows "$kVpnIkev2" vpn.data \
    "address = vpn.example.com, encap = no, ipcomp = no, method = key, proposal = yes, remote-identity = vpn.example.com, virtual = yes"
  check "$1: IKEv2 is started by the user" vpn_shows "$kVpnIkev2" connection.autoconnect no
  check "$1: nmcli lists the L2TP connection" nmcli -g connection.id connection show "$kVpnL2tp"
  check "$1: L2TP goes through the L2TP plug-in" vpn_shows "$kVpnL2tp" vpn.service-type \
    org.freedesktop.NetworkManager.l2tp
  check "$1: L2TP gateway and user" vpn_shows "$kVpnL2tp" vpn.data \
    "gateway = l2tp.example.com, ipsec-enabled = yes, password-flags = 0, user = jdoe"
  check "$1: L2TP holds the pre-shared key as a secret" vpn_shows "$kVpnL2tp" vpn.secrets "ipsec-psk = Warehouse-PSK-2024"
}

vpn_removed() {
  local name
  for name in "$kVpnIkev2" "$kVpnL2tp"; do
    check "nmcli no longer lists $name" bash -c '! nmcli connection show "$1" >/dev/null 2>&1' _ "$name"
  done
  check "no VPN keyfile of the daemon is left" bash -c '! compgen -G "/etc/NetworkManager/system-connections/nimbalos-vpn-*"'
}
