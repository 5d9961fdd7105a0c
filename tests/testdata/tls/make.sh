#!/bin/bash
# Makes the test certificates: a CA, a server certificate for 127.0.0.1 and
# localhost, one for another name, and one for 127.0.0.1 that is valid only
# from 2100 on (a device whose clock is behind sees every certificate so),
# all signed by the CA. The files are
# committed; run this again only to replace them.
set -euo pipefail
cd "$(dirname "$0")"
days=3650
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

key ca.key
openssl req -x509 -new -key ca.key -sha256 -days "$days" -subj "/CN=varo test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out ca.pem

leaf() {  # name subject-alt-names
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days "$days" \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
leaf server localhost "IP:127.0.0.1,DNS:localhost"
leaf other other.invalid "DNS:other.invalid"
rm -f ca.srl

# openssl x509 cannot set a start date; openssl ca can.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
key future.key
openssl req -new -key future.key -subj "/CN=localhost" -out "$work/future.csr"
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/future.ext"
printf '[ca]\ndefault_ca = dated\n[dated]\ndatabase = %s/index.txt\nnew_certs_dir = %s\nserial = %s/serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n[any]\ncommonName = supplied\n' \
  "$work" "$work" "$work" >"$work/ca.cnf"
: >"$work/index.txt"
echo 01 >"$work/serial"
openssl ca -batch -config "$work/ca.cnf" -cert ca.pem -keyfile ca.key -in "$work/future.csr" -out future.pem \
  -notext -startdate 21000101000000Z -enddate 21100101000000Z -extfile "$work/future.ext" 2>/dev/null
