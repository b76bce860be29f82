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
// The unlock prompts: title, what the key is for, and how often a wrong secret is asked again.
inline constexpr const char* kUnlockTitle = "Bidhaven - Signing key";
inline constexpr int kUnlockAttempts = 3;
// The certificate's holder as a person writes it: "Dana Levi (Acme Ltd)", the common name and
// organisation unquoted; the whole subject when it has neither.
std::string holderText(const X509* cert);

EVP_PKEY* unlockFileKey(const Certificate::Context& ctx);

// Tokens (pkcs11.cpp).
// The key named by the context's pkcs11: URI, checked against the certificate's public key.
EVP_PKEY* unlockTokenKey(const Certificate::Context& ctx);

std::string hex(const uint8_t* p, size_t n);

}  // namespace platform::certstore
