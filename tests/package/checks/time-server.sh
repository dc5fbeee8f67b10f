# shellcheck shell=bash
# time-server: systemd-timesyncd uses exactly the profile's servers, in place
# of an earlier list of the administrator's, and uses that list again once
# the profile is gone.

readonly kTimeSiteConf=/etc/systemd/timesyncd.conf.d/10-site.conf

timesync_servers() { timedatectl show-timesync -p SystemNTPServers --value; }

# Asks again for a while: timesyncd answers only once it has restarted.
servers_are() {
  local want=$1
  for _ in $(seq 1 50); do
    [ "$(timesync_servers 2>/dev/null)" = "$want" ] && return 0
    sleep 0.2
  done
  echo "timesyncd shows '$(timesync_servers 2>&1)', expected '$want'"
  return 1
}

time_server_prepare() {
  # The administrator's own list, which the profile's must replace.
  mkdir -p /etc/systemd/timesyncd.conf.d
  printf '[Time]\nNTP=site-ntp.example.org\n' >"$kTimeSiteConf"
  systemctl restart systemd-timesyncd
  servers_are site-ntp.example.org
}

time_server_applied() {
  check "$1: timesyncd uses exactly the profile's servers" servers_are "ntp1.example.com ntp2.example.com"
  check "$1: the fallback servers are the daemon's" bash -c \
    '[ "$(timedatectl show-timesync -p FallbackNTPServers --value)" = "0.debian.pool.ntp.org 1.debian.pool.ntp.org" ]'
}

time_server_removed() {
  check "timesyncd uses the administrator's server again" servers_are site-ntp.example.org
}
