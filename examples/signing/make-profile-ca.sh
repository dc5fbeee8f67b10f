#!/bin/sh
# Makes a profile-signing CA and one signer certificate issued by it, in the
# current folder. Keep profile-ca.key offline; profile-ca.pem goes to every
# machine as /etc/nimbalprofiled/profile_ca.pem.
set -eu
openssl req -x509 -newkey rsa:3072 -nodes -days 3650 \
    -subj "/O=Example Ltd/CN=Example Ltd Profile CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout profile-ca.key -out profile-ca.pem
# The signer needs the e-mail protection purpose (or no extended key usage
# at all): a certificate meant only for TLS servers is not accepted.
printf '%s\n' "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=emailProtection" > signer.ext
openssl req -newkey rsa:3072 -nodes \
    -subj "/O=Example Ltd/CN=Example Ltd Profile Signing" \
    -keyout signer.key -out signer.csr
openssl x509 -req -days 730 -in signer.csr -extfile signer.ext \
    -CA profile-ca.pem -CAkey profile-ca.key -CAcreateserial -out signer.pem
