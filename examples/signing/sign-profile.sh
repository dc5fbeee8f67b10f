#!/bin/sh
# sign-profile.sh PROFILE.yml SIGNED.der: wraps a profile in a CMS
# signed-data envelope (DER, content attached) made with signer.pem and
# signer.key from the current folder.
set -eu
openssl cms -sign -binary -md sha256 -nodetach -outform DER \
    -signer signer.pem -inkey signer.key -in "$1" -out "$2"
