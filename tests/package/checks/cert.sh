# shellcheck shell=bash
# CA certificates: a server certificate issued by the examples' network CA
# verifies against the system bundle while a "cert" payload trusts that CA,
# after the reboot too, and no longer once every profile is removed.

readonly kCertBundle=/etc/ssl/certs/ca-certificates.crt
readonly kCertLeaf=/e2e/cert/radius.pem

# cert_verifies: openssl accepts the RADIUS server's certificate with the
# system bundle as its only trust.
cert_verifies() { openssl verify -CAfile "$kCertBundle" "$kCertLeaf" >/dev/null 2>&1; }

cert_prepare() {
  mkdir -p /e2e/cert
  # Issued by "Example Ltd Network CA" of the examples for radius.example.com.
  cat >"$kCertLeaf" <<'PEM'
-----BEGIN CERTIFICATE-----
MIICADCCAaWgAwIBAgIUDJj1XK0U6naufxoPNIuRe5P9/FEwCgYIKoZIzj0EAwIw
NzEUMBIGA1UECgwLRXhhbXBsZSBMdGQxHzAdBgNVBAMMFkV4YW1wbGUgTHRkIE5l
dHdvcmsgQ0EwHhcNMjYxMjIxMDY0MDIyWhcNMzYxMjE4MDY0MDIyWjAzMRQwEgYD
VQQKDAtFeGFtcGxlIEx0ZDEbMBkGA1UEAwwScmFkaXVzLmV4YW1wbGUuY29tMFkw
EwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEtNFFcCrLwOufPIOcsyco/dKrhSfiqFXR
MXGd3mvLjrKPZl72+QmlJPOklUO6sPKccqG9fhJeVMT9tqvHgu28UKOBkjCBjzAJ
BgNVHRMEAjAAMA4GA1UdDwEB/wQEAwIHgDATBgNVHSUEDDAKBggrBgEFBQcDATAd
BgNVHREEFjAUghJyYWRpdXMuZXhhbXBsZS5jb20wHQYDVR0OBBYEFCY72UDYQnoD
KB62MyIDun2ODXi8MB8GA1UdIwQYMBaAFGRHV9uFQF5dZJeo5yazWvko0iBsMAoG
CCqGSM49BAMCA0kAMEYCIQC5zaj4ePYmZ0p7s00HTuUUmIeayeS37bbgIfbzYQgh
WgIhAPcFTgTypgUUMJaUJ2vdeHSE4QtZrL3f66C+QxFReucZ
-----END CERTIFICATE-----
PEM
  check "before any profile the leaf does not verify" bash -c '! openssl verify -CAfile "$1" "$2" >/dev/null 2>&1' _ \
    "$kCertBundle" "$kCertLeaf"
}

cert_applied() {
  check "$1: openssl verify accepts the leaf with the system bundle" cert_verifies
  check "$1: the CA files are readable by everyone" test "$(stat -c %a /usr/local/share/ca-certificates/nimbalos/2be93972-6a0e-4b51-9c23-1888a0a4c963.crt)" = 644
}

cert_removed() {
  check "openssl verify refuses the leaf again" bash -c '! openssl verify -CAfile "$1" "$2" >/dev/null 2>&1' _ \
    "$kCertBundle" "$kCertLeaf"
  check "the daemon's CA folder is gone" test ! -e /usr/local/share/ca-certificates/nimbalos
}
