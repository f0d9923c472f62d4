#!/bin/sh
# Makes a throwaway PKI for the TLS tests in the folder given (created if missing):
#   ca.crt            the CA the client trusts
#   server.pem        server certificate and key, signed by that CA
#   rogue-server.pem  server certificate and key from a CA nobody trusts
#   client.pem        client certificate with its key encrypted (traditional PEM, AES-256),
#                     password in client.password
#   client-plain.pem  client certificate with an unencrypted key
# Nothing here is secret: every run makes new keys.
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() {
    key "$1.key"
    openssl req -x509 -new -key "$1.key" -out "$1.crt" -days 30 -subj "/CN=$2" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
leaf() { # name ca cn usage
    key "$1.key"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$3" 2>/dev/null
    printf "extendedKeyUsage=%s\n" "$4" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -CAcreateserial -out "$1.crt" -days 30 \
        -extfile "$1.ext" 2>/dev/null
}
ca ca "Test CA"
ca rogue-ca "Rogue CA"
leaf server ca localhost serverAuth
leaf rogue-server rogue-ca localhost serverAuth
leaf client ca test-client clientAuth
cat server.crt server.key > server.pem
cat rogue-server.crt rogue-server.key > rogue-server.pem
cat client.crt client.key > client-plain.pem
printf "s3cret" > client.password
openssl ec -in client.key -aes256 -passout pass:s3cret -out client.enc.key 2>/dev/null
cat client.crt client.enc.key > client.pem
