# shellcheck shell=bash
# Wi-Fi networks as NetworkManager holds them (nmcli, secrets included) after
# every example profile was installed, after the reboot, and none after removal.

# The Wi-Fi connections of the shipped examples: name, then property=value
# pairs that nmcli must show.
wifi_expected() {
  cat <<'LIST'
nimbalos-wifi-Example Branch|802-11-wireless.ssid=Example Branch|802-11-wireless-security.key-mgmt=wpa-psk|802-11-wireless-security.psk=branch-office-2024|connection.autoconnect=yes
nimbalos-wifi-Example Guest|802-11-wireless.ssid=Example Guest|802-11-wireless.cloned-mac-address=random|802-11-wireless-security.psk=correct horse battery staple
nimbalos-wifi-Example Office|802-11-wireless-security.key-mgmt=sae|802-11-wireless-security.psk=office-wifi-2024!
nimbalos-wifi-Example-Staff|802-11-wireless.hidden=yes|802-11-wireless-security.key-mgmt=wpa-eap|802-1x.eap=ttls|802-1x.identity=jdoe|802-1x.password=Summer-2024-Staff|802-1x.anonymous-identity=anonymous@example.com|802-1x.phase2-auth=mschapv2|802-1x.altsubject-matches=DNS:radius.example.com|802-1x.ca-cert=/usr/local/share/ca-certificates/nimbalos/e315d229-e853-42d9-a9a4-b434d2a66e71.crt
nimbalos-wifi-Example-Secure|802-1x.eap=tls|802-1x.identity=host/demo-laptop-0042.example.com|802-1x.ca-cert=/usr/local/share/ca-certificates/nimbalos/2be93972-6a0e-4b51-9c23-1888a0a4c963.crt|802-1x.client-cert=/etc/ssl/private/nimbalos/4a1a9639-b7a7-4d81-9406-92cf525e653d-cert.pem|802-1x.private-key=/etc/ssl/private/nimbalos/4a1a9639-b7a7-4d81-9406-92cf525e653d-key.pem|802-1x.private-key-password-flags=4
LIST
}

# wifi_shows CONNECTION PROPERTY VALUE
wifi_shows() { [ "$(nmcli -s -e no -g "$2" connection show "$1" 2>&1)" = "$3" ]; }

wifi_applied() {
  nm-online -s -q -t 60 || note "NetworkManager's start-up did not finish within 60 s"
  local line name pair
  while IFS= read -r line; do
    IFS='|' read -r -a fields <<<"$line"
    name=${fields[0]}
    check "$1: nmcli lists $name" nmcli -g connection.id connection show "$name"
    for pair in "${fields[@]:1}"; do check "$1: $name ${pair%%=*} is ${pair#*=}" wifi_shows "$name" "${pair%%=*}" "${pair#*=}"; done
  done < <(wifi_expected)
  # The files an 802.1X network names are there for the supplicant to read.
  check "$1: the CA and the identity the enterprise networks name exist" test -s \
    /usr/local/share/ca-certificates/nimbalos/e315d229-e853-42d9-a9a4-b434d2a66e71.crt -a -s \
    /etc/ssl/private/nimbalos/4a1a9639-b7a7-4d81-9406-92cf525e653d-cert.pem -a -s \
    /etc/ssl/private/nimbalos/4a1a9639-b7a7-4d81-9406-92cf525e653d-key.pem
}

wifi_removed() {
  local line
  while IFS= read -r line; do
    check "nmcli no longer lists ${line%%|*}" bash -c '! nmcli connection show "$1" >/dev/null 2>&1' _ "${line%%|*}"
  done < <(wifi_expected)
  check "no Wi-Fi keyfile of the daemon is left" bash -c '! compgen -G "/etc/NetworkManager/system-connections/nimbalos-wifi-*"'
}
