# shellcheck shell=bash
# ldap: a local slapd serves the example's directory (dc=example,dc=com over
# LDAPS as ldap.example.com, with the example's bind account); users of the
# directory resolve through nslcd while the profile is installed, and the
# administrator's nslcd, nsswitch and client files come back once it is gone.

readonly kLdapDir=/e2e/ldap
readonly kLdapAdminPw=e2e-Admin-Pw
readonly kLdapTls=/etc/ldap/e2e-tls

ldap_prepare() {
  mkdir -p "$kLdapDir"
  grep -q ' ldap\.example\.com$' /etc/hosts || echo '127.0.0.1 ldap.example.com' >>/etc/hosts
  # The directory of the example, created the way an administrator would.
  debconf-set-selections <<SEL
slapd slapd/domain string example.com
slapd shared/organization string Example Ltd
slapd slapd/password1 password $kLdapAdminPw
slapd slapd/password2 password $kLdapAdminPw
slapd slapd/no_configuration boolean false
slapd slapd/move_old_database boolean true
SEL
  DEBIAN_FRONTEND=noninteractive dpkg-reconfigure -f noninteractive slapd || return 1
  # A server certificate for ldap.example.com from a CA the system trusts.
  mkdir -p "$kLdapTls"
  (cd "$kLdapDir" &&
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -subj /CN=e2e-ldap-ca -days 3 &&
    openssl req -newkey rsa:2048 -nodes -keyout "$kLdapTls/server.key" -out server.csr -subj /CN=ldap.example.com &&
    printf 'subjectAltName=DNS:ldap.example.com\n' >san.ext &&
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3 -extfile san.ext \
      -out "$kLdapTls/server.crt") || return 1
  chown -R openldap:openldap "$kLdapTls"
  chmod 0600 "$kLdapTls/server.key"
  install -m 0644 "$kLdapDir/ca.crt" /usr/local/share/ca-certificates/e2e-ldap-ca.crt
  update-ca-certificates >/dev/null || return 1
  ldapmodify -Q -Y EXTERNAL -H ldapi:/// <<LDIF || return 1
dn: cn=config
changetype: modify
replace: olcTLSCertificateFile
olcTLSCertificateFile: $kLdapTls/server.crt
-
replace: olcTLSCertificateKeyFile
olcTLSCertificateKeyFile: $kLdapTls/server.key
LDIF
  sed -i 's|^SLAPD_SERVICES=.*|SLAPD_SERVICES="ldap:/// ldapi:/// ldaps:///"|' /etc/default/slapd
  systemctl restart slapd || return 1
  ldapadd -x -H ldapi:/// -D cn=admin,dc=example,dc=com -w "$kLdapAdminPw" <<'LDIF' || return 1
dn: ou=people,dc=example,dc=com
objectClass: organizationalUnit
ou: people

dn: ou=groups,dc=example,dc=com
objectClass: organizationalUnit
ou: groups

dn: ou=services,dc=example,dc=com
objectClass: organizationalUnit
ou: services

dn: cn=nslcd,ou=services,dc=example,dc=com
objectClass: organizationalRole
objectClass: simpleSecurityObject
cn: nslcd
userPassword: Directory-Bind-2024

dn: uid=dirmember,ou=people,dc=example,dc=com
objectClass: inetOrgPerson
objectClass: posixAccount
uid: dirmember
cn: Directory Member
sn: Member
uidNumber: 5001
gidNumber: 5001
homeDirectory: /home/dirmember
loginShell: /bin/bash

dn: cn=dirstaff,ou=groups,dc=example,dc=com
objectClass: posixGroup
cn: dirstaff
gidNumber: 5001
memberUid: dirmember
LDIF
  # Anonymous readers get nothing but the bind: nslcd must use its account.
  ldapmodify -Q -Y EXTERNAL -H ldapi:/// <<'LDIF' || return 1
dn: olcDatabase={1}mdb,cn=config
changetype: modify
replace: olcAccess
olcAccess: {0}to attrs=userPassword by self write by anonymous auth by * none
olcAccess: {1}to * by dn.exact="cn=nslcd,ou=services,dc=example,dc=com" read by users read by anonymous auth
LDIF
  # Without libldap-common (a Recommends) there is no ldap.conf at all.
  for f in /etc/nslcd.conf /etc/nsswitch.conf /etc/ldap/ldap.conf; do
    if [ -e "$f" ]; then cp -p "$f" "$kLdapDir/$(basename "$f").before"; fi
  done
  stat -c '%a %U:%G' /etc/nslcd.conf >"$kLdapDir/nslcd.mode.before"
}

ldap_user_resolves() { getent passwd dirmember | grep -qx 'dirmember:\*:5001:5001:Directory Member:/home/dirmember:/bin/bash'; }

# nslcd may still be on its way up after a reboot or a restart.
ldap_user_resolves_soon() {
  for _ in $(seq 1 50); do ldap_user_resolves && return 0; sleep 0.2; done
  getent passwd dirmember
  return 1
}

ldap_applied() {
  [ "$1" = rebooted ] && { systemctl is-active --quiet slapd || systemctl start slapd; }
  check "$1: getent passwd finds the directory's user through nslcd" ldap_user_resolves_soon
  check "$1: getent group finds the directory's group" bash -c 'getent group dirstaff | grep -q "^dirstaff:\*:5001:dirmember$"'
  check "$1: the LDAP client library reaches the directory over LDAPS" bash -c \
    'ldapsearch -x -LLL -D cn=nslcd,ou=services,dc=example,dc=com -w Directory-Bind-2024 uid=dirmember uid | grep -qx "uid: dirmember"'
  check "$1: nslcd.conf holds the bind password readable by root only" \
    test "$(stat -c '%a %U' /etc/nslcd.conf)" = "600 root"
}

ldap_removed() {
  check "getent passwd no longer finds the directory's user" bash -c '! getent passwd dirmember'
  for f in nslcd.conf nsswitch.conf ldap.conf; do
    local path=/etc/$f
    [ "$f" = ldap.conf ] && path=/etc/ldap/ldap.conf
    if [ -e "$kLdapDir/$f.before" ]; then
      check "$f is the administrator's again" cmp -s "$path" "$kLdapDir/$f.before"
    else
      check "$f is absent again, as it was" test ! -e "$path"
    fi
  done
  check "nslcd.conf has the administrator's mode and owner again" \
    test "$(stat -c '%a %U:%G' /etc/nslcd.conf)" = "$(cat "$kLdapDir/nslcd.mode.before")"
  check "nslcd runs on the administrator's configuration" systemctl is-active --quiet nslcd
}
