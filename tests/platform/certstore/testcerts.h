// Certificates and keys made by the tests with OpenSSL, and small helpers around them.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testcerts {

using Bytes = std::vector<uint8_t>;
using Key = std::shared_ptr<EVP_PKEY>;

// A 2048-bit RSA key; the same key for every call in one process (key generation is slow
// under the sanitizers). fresh = true makes a new one.
Key rsaKey(bool fresh = false);
Key ecKey();

// One RDN: usually one attribute, several for a multi-valued RDN. Attributes are given by
// OpenSSL short or long name or dotted OID; values are UTF-8.
using Rdn = std::vector<std::pair<std::string, std::string>>;

struct CertOptions {
  std::vector<Rdn> subject;  // in encoding order: least specific first (C, O, OU, CN)
  std::vector<Rdn> issuer;   // empty: the subject (self-issued)
  std::string serialHex = "1234";  // magnitude, big-endian hex
  long notBeforeDays = -1;         // relative to now
  long notAfterDays = 365;
  bool ca = false;  // basicConstraints CA:TRUE
  Key key;  // default: a new P-256 key (fast); pass rsaKey() where RSA matters
  Key issuerKey;  // signs the certificate; default: key (self-signed)
};

Bytes makeCert(const CertOptions& opts);
// Convenience: a certificate with subject CN=cn, O=Test (encoding order O then CN).
Bytes simpleCert(const std::string& cn, const std::string& serialHex, Key key = nullptr);

std::string toPem(const Bytes& der);
std::string keyPemClear(EVP_PKEY* key);  // unencrypted PKCS#8 PEM (test input files only)
Bytes bytes(const std::string& s);
std::string str(const Bytes& b);

// Writes a private SoftHSM2 configuration under dir and points SOFTHSM2_CONF at it, so the
// tokens of this test live in dir/tokens.
void useOwnSoftHsm(const std::filesystem::path& dir);

// Creates an initialised SoftHSM2 token (in the folder useOwnSoftHsm chose) and loads a
// certificate with its private key under the given id, using softhsm2-util and pkcs11-tool
// through p11-kit's proxy. Returns false (and the tools' output in log) on failure.
bool makeToken(const std::string& label, const std::string& pin, const Bytes& certDer, EVP_PKEY* key,
               const std::string& idHex, std::string& log);
// Loads one more certificate (and key when given) onto an existing token.
bool addToToken(const std::string& label, const std::string& pin, const Bytes& certDer, EVP_PKEY* key,
                const std::string& idHex, std::string& log);

}  // namespace testcerts
