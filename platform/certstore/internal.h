// Pieces shared by the certstore sources; not part of the library's interface.
#pragma once

#include <openssl/x509.h>

#include <string>

#include "platform/certstore/certstore.h"

namespace platform::certstore {

struct Certificate::Context {
  X509* x509 = nullptr;  // owned
  Bytes der;
  KeyKind keyKind = KeyKind::None;
  std::string keyData;  // EncryptedFile: the PEM text; Token: the pkcs11: URI
  std::string origin;   // "file" or the token's label
  ~Context() { X509_free(x509); }
};

struct Access {
  static Certificate make(std::shared_ptr<const Certificate::Context> ctx) { return Certificate(std::move(ctx)); }
  static const Certificate::Context& ctx(const Certificate& c) { return c.ctx(); }
};

// A new certificate context from DER; throws Error(CRYPT_E_ASN1_BADTAG) for bad bytes.
std::shared_ptr<Certificate::Context> newContext(const uint8_t* der, size_t size);

// Keys (keys.cpp).
EVP_PKEY* unlockFileKey(const Certificate::Context& ctx);

// Tokens (pkcs11.cpp).
// The key named by the context's pkcs11: URI, checked against the certificate's public key.
EVP_PKEY* unlockTokenKey(const Certificate::Context& ctx);

std::string hex(const uint8_t* p, size_t n);

}  // namespace platform::certstore
