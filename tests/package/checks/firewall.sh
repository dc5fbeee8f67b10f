# shellcheck shell=bash
# The host firewall of examples/payloads/firewall.yml (the last firewall
# profile installed): unsolicited incoming traffic is dropped, pings are
# answered. The table must survive a reboot and nftables' own restart, and
# go with its profiles, leaving nftables.service enabled or disabled as the
# administrator had it.

readonly firewall_nftables_before=/e2e/firewall/nftables-enabled

firewall_table_drops_but_answers_pings() {
  local table
  table=$(nft list table inet nimbalos_fw) || return 1
  # Without netbase's /etc/protocols nft names ICMP by its number.
  grep -q 'policy drop;' <<<"$table" && grep -Eq 'ip protocol (icmp|1) accept' <<<"$table"
}

# nftables.service's restart returns before the firewall unit it carries
# along has loaded the table again; that takes a moment more.
firewall_table_comes_back() {
  local _
  for _ in $(seq 1 50); do
    firewall_table_drops_but_answers_pings && systemctl is-active --quiet nimbalprofiled-firewall.service && return 0
    sleep 0.1
  done
  return 1
}

firewall_prepare() {
  mkdir -p "${firewall_nftables_before%/*}"
  if systemctl is-enabled --quiet nftables; then echo enabled; else echo disabled; fi >"$firewall_nftables_before"
}

firewall_applied() {
  local phase=$1
  check "nft lists the table, dropping and answering pings ($phase)" firewall_table_drops_but_answers_pings
  check "the firewall unit is active ($phase)" systemctl is-active --quiet nimbalprofiled-firewall.service
  check "systemctl restart nftables ($phase)" systemctl restart nftables
  check "nft lists the table after nftables restarted ($phase)" firewall_table_comes_back
}

firewall_nftables_as_before() {
  local now
  if systemctl is-enabled --quiet nftables; then now=enabled; else now=disabled; fi
  test "$now" = "$(cat "$firewall_nftables_before")"
}

firewall_removed() {
  check "nft no longer lists the table" bash -c '! nft list table inet nimbalos_fw'
  check "the firewall unit is stopped" bash -c '! systemctl is-active --quiet nimbalprofiled-firewall.service'
  check "nothing wants the firewall unit any more" \
    test -z "$(systemctl show -p WantedBy --value nimbalprofiled-firewall.service)"
  check "nftables.service is enabled or disabled as before" firewall_nftables_as_before
}
