# shellcheck shell=bash
# The device identity of examples/payloads/pkcs12.yml: in the system NSS
# database (certutil), which the daemon creates on a stock system, and as the
# PEM pair that 802.1X reads; after the reboot too; all gone after removal.

readonly kPkcs12Db=sql:/etc/pki/nssdb
readonly kPkcs12Base=/etc/ssl/private/nimbalos/4a1a9639-b7a7-4d81-9406-92cf525e653d

pkcs12_prepare() {
  mkdir -p /e2e/pkcs12
  if [ -e /etc/pki ]; then touch /e2e/pkcs12/had-pki; note "/etc/pki exists before any profile"; fi
}

# pkcs12_key_matches: the PEM key belongs to the PEM certificate.
pkcs12_key_matches() {
  [ "$(openssl x509 -noout -pubkey -in "$kPkcs12Base-cert.pem")" = "$(openssl pkey -pubout -in "$kPkcs12Base-key.pem")" ]
}

pkcs12_applied() {
  check "$1: certutil -L lists the identity" bash -c 'certutil -L -d "$1" | grep -q "^demo-laptop-0042 .*u,u,u"' _ "$kPkcs12Db"
  check "$1: certutil -K lists its private key" bash -c 'certutil -K -d "$1" | grep -q demo-laptop-0042' _ "$kPkcs12Db"
  check "$1: the PEM certificate is the identity's" bash -c \
    'openssl x509 -noout -subject -in "$1" | grep -q "CN = demo-laptop-0042.example.com"' _ "$kPkcs12Base-cert.pem"
  check "$1: the PEM key belongs to it" pkcs12_key_matches
  check "$1: certificate and key are root's, mode 0600, in a folder of mode 0700" test \
    "$(stat -c %U:%a "$kPkcs12Base-cert.pem" "$kPkcs12Base-key.pem" /etc/ssl/private/nimbalos | tr '\n' ' ')" = \
    "root:600 root:600 root:700 "
  check "$1: no password file is left" bash -c '! compgen -G "/etc/ssl/private/nimbalos/*.pw"'
}

pkcs12_removed() {
  if [ -e /e2e/pkcs12/had-pki ]; then
    check "certutil no longer lists the identity" bash -c '! certutil -L -d "$1" | grep -q demo-laptop-0042' _ "$kPkcs12Db"
  else
    check "the NSS database the daemon created is gone" test ! -e /etc/pki
  fi
  check "the identity folder is gone" test ! -e /etc/ssl/private/nimbalos
}
