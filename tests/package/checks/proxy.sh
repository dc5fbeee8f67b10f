# shellcheck shell=bash disable=SC2154 # kE2eUser and kE2eUid come from e2e-lib.sh, sourced first
# The web proxy of examples/payloads/proxy-http.yml (the last proxy-http
# payload installed) in every place a stock system reads one: GNOME's
# settings, login shells, services and user sessions started by systemd, apt.
# The PAC proxy of examples/payloads/proxy-auto.yml is tried on its own in
# _prepare, before anything else is installed.

readonly kProxyUrl=http://proxy.example.com:3128
readonly kProxyUserUnit=user@1000.service

proxy_gsettings() { as_user gsettings get "$1" "$2"; }
proxy_gsettings_is() { [ "$(proxy_gsettings "$1" "$2")" = "$3" ]; }
proxy_login_env() { runuser -l "$kE2eUser" -c env; }
proxy_service_env() { systemd-run --quiet --wait --pipe --uid="$kE2eUser" env; }
# The environment of e2euser's own service manager, which starts the desktop
# session and what it runs.
proxy_user_manager_env() {
  systemctl start "$kProxyUserUnit" &&
    runuser -u "$kE2eUser" -- env XDG_RUNTIME_DIR=/run/user/$kE2eUid systemctl --user show-environment
  systemctl stop "$kProxyUserUnit"
}
# has_proxy SOURCE...: the output of SOURCE sets http_proxy and https_proxy
# to the profile's URL.
has_proxy() {
  local out
  out=$("$@") || return 1
  grep -qx "http_proxy=$kProxyUrl" <<<"$out" && grep -qx "https_proxy=$kProxyUrl" <<<"$out"
}
no_proxy_vars() {
  local out
  out=$("$@") || return 1
  ! grep -qi '^https\?_proxy=' <<<"$out"
}
apt_proxy_is() { [ "$(apt-config dump | grep -i '::proxy ')" = "$1" ]; }

proxy_prepare() {
  local uuid
  uuid=$(nimbalprofilectl install "$(e2e_example examples/payloads/proxy-auto.yml)")
  check "PAC: the profile installs" test -n "$uuid"
  check "PAC: GNOME's proxy mode is auto" proxy_gsettings_is org.gnome.system.proxy mode "'auto'"
  check "PAC: GNOME's autoconfig-url is the PAC URL" \
    proxy_gsettings_is org.gnome.system.proxy autoconfig-url "'https://wpad.example.com/proxy.pac'"
  check "PAC: apt has no proxy" apt_proxy_is ""
  check "PAC: login shells get no proxy variables" no_proxy_vars proxy_login_env
  check "PAC: services get no proxy variables" no_proxy_vars proxy_service_env
  check "PAC: the profile is removed" nimbalprofilectl remove "$uuid"
  check "PAC removed: GNOME's proxy mode is none" proxy_gsettings_is org.gnome.system.proxy mode "'none'"
}

proxy_applied() {
  check "$1: GNOME's proxy mode is manual" proxy_gsettings_is org.gnome.system.proxy mode "'manual'"
  for scheme in http https; do
    check "$1: GNOME's $scheme proxy host" \
      proxy_gsettings_is org.gnome.system.proxy.$scheme host "'proxy.example.com'"
    check "$1: GNOME's $scheme proxy port" proxy_gsettings_is org.gnome.system.proxy.$scheme port 3128
  done
  check "$1: GNOME ignores the proxy for localhost" \
    proxy_gsettings_is org.gnome.system.proxy ignore-hosts "['localhost', '127.0.0.0/8', '::1']"
  check "$1: a login shell has the proxy variables" has_proxy proxy_login_env
  check "$1: a service has the proxy variables" has_proxy proxy_service_env
  check "$1: the system manager's environment has them" has_proxy systemctl show-environment
  check "$1: e2euser's service manager has them" has_proxy proxy_user_manager_env
  if [ "$1" = rebooted ]; then
    check "$1: a non-login session has the proxy variables" has_proxy as_user env
  fi
  check "$1: apt uses the proxy" apt_proxy_is "Acquire::http::Proxy \"$kProxyUrl\";
Acquire::https::Proxy \"$kProxyUrl\";"
}

proxy_removed() {
  check "removed: GNOME's proxy mode is none" proxy_gsettings_is org.gnome.system.proxy mode "'none'"
  check "removed: login shells get no proxy variables" no_proxy_vars proxy_login_env
  check "removed: services get no proxy variables" no_proxy_vars proxy_service_env
  check "removed: the system manager's environment has none" no_proxy_vars systemctl show-environment
  check "removed: e2euser's service manager has none" no_proxy_vars proxy_user_manager_env
  check "removed: apt has no proxy" apt_proxy_is ""
}
