#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Regenerates the test certificates and keys of the discovery tests. Nothing
# here is used outside the tests.
set -e
cd "$(dirname "$0")"
# Trusted test CA and a loopback server certificate signed by it.
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 36500 \
    -subj "/CN=vevavivodova test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1"
printf "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
    -days 36500 -extfile server.ext
# A loopback certificate that no test trusts (self-signed).
openssl req -x509 -newkey rsa:2048 -nodes -keyout untrusted.key -out untrusted.pem -days 36500 \
    -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost"
# RSA key pairs for the login cookie.
for k in cookie1 cookie2 cookie3; do
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $k.key
    openssl pkey -in $k.key -pubout -out $k.pub.pem
done
rm -f ca.key ca.srl server.csr server.ext
chmod 644 ./*.pem ./*.key
# A public key that is not RSA.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 | openssl pkey -pubout -out ec.pub.pem
