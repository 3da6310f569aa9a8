#!/usr/bin/env bash
# Makes a test CA and certificates for the feed server in directory $1, valid for $2 days
# (default 2):
#   ca.crt                 the CA the client is told to trust
#   server.key/server.crt  for 127.0.0.1 and localhost, signed by the CA; 127.0.0.1 also as a
#                          DNS name, since curl's check over Schannel matches DNS names only
#   wrong.key/wrong.crt    for wrong.invalid only, signed by the CA
#   other-ca.crt           an unrelated CA
set -euo pipefail
cd "$1"
days=${2:-2}

new_ca() {  # name
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days "$days" \
    -subj "/CN=tsy test $1" -keyout "$1.key" -out "$1.crt" 2>/dev/null
}

new_cert() {  # name san
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=$1" -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days "$days" \
    -extfile "$1.ext" -out "$1.crt" 2>/dev/null
}

new_ca ca
new_ca other-ca
new_cert server "IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost"
new_cert wrong "DNS:wrong.invalid"
