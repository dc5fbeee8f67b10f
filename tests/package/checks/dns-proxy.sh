# shellcheck shell=bash
# The DNS server of examples/payloads/dns-proxy.yml as systemd-resolved uses
# it, with the drop-in's fixed settings.

readonly kDnsServer=10.20.0.53

dns_global_is() { [ "$(resolvectl dns | sed -n 's/^Global: *//p')" = "$1" ]; }
# dns_setting_is NAME VALUE: resolved's own view of one of its settings.
dns_setting_is() {
  [ "$(busctl get-property org.freedesktop.resolve1 /org/freedesktop/resolve1 \
    org.freedesktop.resolve1.Manager "$1")" = "s \"$2\"" ]
}

dns_proxy_applied() {
  check "$1: resolved's global DNS server is the profile's" dns_global_is "$kDnsServer"
  check "$1: resolved tries DNS over TLS opportunistically" dns_setting_is DNSOverTLS opportunistic
  check "$1: resolved allows DNSSEC downgrade" dns_setting_is DNSSEC allow-downgrade
}

dns_proxy_removed() {
  check "removed: resolved has no global DNS server" dns_global_is ""
  check "removed: resolved is back to no DNS over TLS" dns_setting_is DNSOverTLS no
}
