#!/usr/bin/env bash
# Makes the seed corpus of fuzz_certificate with the openssl tool: certificate shapes that
# vendors' stores, PKCS#12 files and tokens hold, in DER and PEM. The corpus is committed;
# run this only to change it.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p "$out"

# A self-signed certificate: name, subject, key options, then extra arguments for req.
selfsigned() {
  local name=$1 subj=$2 key=$3
  shift 3
  openssl req -x509 -new $key -nodes -keyout "$name.key" -subj "$subj" -days 365 -out "$name.pem" "$@" 2>/dev/null
}
der() { openssl x509 -in "$1.pem" -outform DER -out "$out/$1.der"; }
pem() { cp "$1.pem" "$out/$1.pem"; }

selfsigned rsa2048 "/C=IL/O=Acme Ltd/OU=Bids/CN=Dana Levi" "-newkey rsa:2048" -set_serial 0x0B12
der rsa2048
selfsigned p256 "/O=Test/CN=Curve Signer" "-newkey ec -pkeyopt ec_paramgen_curve:P-256" -set_serial 7
pem p256
selfsigned ed25519 "/CN=Edwards" "-newkey ed25519" -set_serial 0x7F
der ed25519
# Serials: a high first octet (encoded with a leading 00), 20 octets, zero, negative.
selfsigned serial-high "/CN=High Serial" "-newkey ec -pkeyopt ec_paramgen_curve:P-256" -set_serial 0xA10F
der serial-high
selfsigned serial-long "/CN=Long Serial" "-newkey ec -pkeyopt ec_paramgen_curve:P-256" \
  -set_serial 0x0C8681547812D80EE8B6C6894DA60AD40372C908
der serial-long
selfsigned serial-zero "/CN=Zero Serial" "-newkey ec -pkeyopt ec_paramgen_curve:P-256" -set_serial 0
der serial-zero
selfsigned serial-negative "/CN=Negative Serial" "-newkey ec -pkeyopt ec_paramgen_curve:P-256" -set_serial -5
der serial-negative
# Names: multi-valued RDN, values that need quotes, Hebrew and German text, e-mail, OIDs.
selfsigned multivalued "/O=Acme/CN=A+OU=B" "-newkey ec -pkeyopt ec_paramgen_curve:P-256" -multivalue-rdn
der multivalued
selfsigned quoted '/O=Acme, Ltd/CN=say "hi" \+ #1;<x>' "-newkey ec -pkeyopt ec_paramgen_curve:P-256"
der quoted
selfsigned utf8 "/C=IL/O=Müller & Söhne/CN=ישראל ישראלי" "-newkey ec -pkeyopt ec_paramgen_curve:P-256" -utf8
der utf8
pem utf8
selfsigned attributes "/DC=com/DC=example/ST=Center/L=Town/street=1 Main/title=Dr/GN=Ann/SN=Lee/serialNumber=123/emailAddress=a@b.example/1.2.3.4=other/CN=Many" \
  "-newkey ec -pkeyopt ec_paramgen_curve:P-256"
der attributes
printf '[req]\ndistinguished_name=dn\nstring_mask=MASK:0x800\n[dn]\n' > bmp.cnf
selfsigned bmp "/CN=Bmp Name/O=Old CA" "-newkey ec -pkeyopt ec_paramgen_curve:P-256" -config bmp.cnf -utf8
der bmp
# Dates: long expired, and past 2049 (GeneralizedTime). Only "openssl ca" sets both dates.
dated() {
  local name=$1 subj=$2 start=$3 end=$4
  mkdir -p "ca-$name" && : > "ca-$name/index" && echo 01 > "ca-$name/serial"
  printf '[ca]\ndefault_ca=c\n[c]\ndatabase=ca-%s/index\nserial=ca-%s/serial\nnew_certs_dir=ca-%s\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n' \
    "$name" "$name" "$name" > "$name.cnf"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$name.key" -subj "$subj" -out "$name.csr" 2>/dev/null
  openssl ca -batch -config "$name.cnf" -selfsign -keyfile "$name.key" -in "$name.csr" -startdate "$start" \
    -enddate "$end" -out "$name.pem" 2>/dev/null
}
dated expired "/CN=Old One" 20000101000000Z 20010101000000Z
der expired
dated far "/CN=Far Future" 20200101000000Z 20991231235959Z
der far

# A chain as a certificate authority issues it: root, intermediate, end-entity certificate with
# the usual extensions (key usage, extended key usage, alternative names, key identifiers,
# distribution points, authority information access).
selfsigned root "/C=IL/O=Comsign/CN=Comsign Root" "-newkey rsa:2048" -set_serial 1 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
der root
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout ca.key -subj "/C=IL/O=Comsign/CN=Comsign Issuing CA" -out ca.csr 2>/dev/null
printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' > ca.ext
openssl x509 -req -in ca.csr -CA root.pem -CAkey root.key -set_serial 0x1000 -days 365 -extfile ca.ext -out ca.pem 2>/dev/null
der ca
openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -subj "/C=IL/O=Acme Ltd/OU=Bids/CN=Dana Levi/emailAddress=dana@acme.example" -out leaf.csr 2>/dev/null
cat > leaf.ext <<'EXT'
keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment
extendedKeyUsage=clientAuth,emailProtection
subjectAltName=email:dana@acme.example,DNS:acme.example,IP:192.0.2.1
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid,issuer
crlDistributionPoints=URI:http://crl.example/ca.crl
authorityInfoAccess=OCSP;URI:http://ocsp.example,caIssuers;URI:http://ca.example/ca.cer
certificatePolicies=1.3.6.1.4.1.99999.1.1
EXT
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 0x00C0FFEE -days 365 -extfile leaf.ext -out leaf.pem 2>/dev/null
der leaf
pem leaf
# A version 1 certificate (no extensions at all), as very old authorities issued them.
openssl x509 -req -in leaf.csr -signkey leaf.key -days 30 -set_serial 3 -out v1.pem 2>/dev/null
der v1
# Inputs found by fuzzing are kept beside these and not made here:
# certificate-reencoding-differs.der (BER that is not DER: must be refused, not stored).
