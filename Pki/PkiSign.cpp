// Signing and verifying with OpenSSL: the key the certificate store unlocked (a key file or a
// token, which signs on the token).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>
#include <new>
#include <utility>

#include "Pki/PkiUtils.h"

namespace Kel::Practices::Pki {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
// Only for keys this code owns, such as the one acquirePrivateKey returns. The public keys below
// are borrowed from their certificate and must not be given to it.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// RSASSA-PKCS1-v1_5 wants a plain RSA key (not RSA-PSS, not EC).
void requireRsa(const EVP_PKEY* key, const char* which) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
    throw CryptographicException(NTE_BAD_ALGID, std::string("The certificate's ") + which + " is not an RSA key");
}

}  // namespace

// Owns the digest context, so deleting the state frees it, also when the constructor gives up
// halfway.
struct Sha1::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool finished = false;  // OpenSSL takes more data after the digest; CryptoAPI does not
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha1::Sha1() : state_(new State) {
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha1(), nullptr) != 1) {
    // The destructor does not run for an object whose constructor throws, so the state is deleted
    // by hand here.
    delete state_;
    throw std::bad_alloc();
  }
}
Sha1::~Sha1() { delete state_; }
// A refused piece is an error: left out, the digest would be of other bytes and its signature
// would fail to verify for no told reason.
void Sha1::Update(std::span<const uint8_t> bytes) {
  if (state_->finished || EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1)
    throw CryptographicException(NTE_BAD_HASH_STATE, "The data cannot be given to the SHA-1 hash");
}
Bytes Sha1::Final() {
  // The buffer has room for the longest digest OpenSSL can write and is cut to the 20 bytes of
  // SHA-1 once the length is checked.
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  // The exchange sets finished before the digest is attempted, so a second Final or a later Update
  // throws even if this attempt fails.
  if (std::exchange(state_->finished, true) || EVP_DigestFinal_ex(state_->ctx, digest.data(), &n) != 1 ||
      n != SHA_DIGEST_LENGTH)
    throw CryptographicException(NTE_BAD_HASH_STATE, "No SHA-1 digest");
  digest.resize(n);
  return digest;
}

// Hashes the data in one go and leaves the certificate checks and the signing to SignDigest, so
// both routes give the same signature.
Bytes PkiUtils::Sign(const Bytes& data, const Certificate& certificate) {
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(data.data(), data.size(), digest);
  return SignDigest(digest, certificate);
}

Bytes PkiUtils::SignDigest(std::span<const uint8_t> sha1, const Certificate& certificate) {
  if (!certificate) throw CryptographicException(E_POINTER, "No certificate to sign with");
  if (sha1.size() != SHA_DIGEST_LENGTH) throw CryptographicException(E_INVALIDARG, "A SHA-1 digest is 20 bytes");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(certificate.acquirePrivateKey());
  requireRsa(key.get(), "private key");

  // Signing takes two calls: the first, without a buffer, only reports the room needed; the second
  // writes the signature. Naming SHA-1 makes OpenSSL wrap the digest in the DigestInfo structure
  // PKCS#1 v1.5 requires; without it the bare 20 bytes would be padded and signed.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t length = 0;
  bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1 &&
            EVP_PKEY_sign(ctx.get(), nullptr, &length, sha1.data(), sha1.size()) == 1;
  Bytes signature(ok ? length : 0);
  // On entry length is the size of the buffer, on return the bytes written. A 2048-bit key gives
  // 256.
  ok = ok && EVP_PKEY_sign(ctx.get(), signature.data(), &length, sha1.data(), sha1.size()) == 1;
  // A signature is exactly as long as the modulus; anything else is not handed out.
  const int modulusBytes = EVP_PKEY_get_size(key.get());
  if (!ok || modulusBytes <= 0 || length != static_cast<size_t>(modulusBytes)) {
    std::string why = platform::certstore::opensslErrors();
    throw CryptographicException(NTE_FAIL, "The data could not be signed" + (why.empty() ? "" : ": " + why));
  }
  signature.resize(length);
  return signature;
}

// A missing certificate, an unreadable key or a key that is not RSA throws; a signature that does
// not match returns false.
bool PkiUtils::Verify(const Bytes& data, const Bytes& signature, const Certificate& certificate) {
  if (!certificate) throw CryptographicException(E_POINTER, "No certificate to verify with");
  // The key still belongs to the certificate, so it is not freed here and may be used only while
  // the certificate lives.
  EVP_PKEY* key = X509_get0_pubkey(certificate.x509());
  if (key == nullptr) {
    std::string why = platform::certstore::opensslErrors();
    throw CryptographicException(NTE_BAD_KEY, "The certificate's public key cannot be read" +
                                                  (why.empty() ? "" : ": " + why));
  }
  requireRsa(key, "public key");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // Set by EVP_DigestVerifyInit and owned by md, so it has no deleter of its own.
  EVP_PKEY_CTX* pctx = nullptr;
  // Only 1 means valid. OpenSSL can report errors as negative numbers, which a plain truth test
  // would take for success.
  bool valid = md != nullptr && EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha1(), nullptr, key) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
               EVP_DigestVerify(md.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
  // A rejected signature can leave entries in the thread's OpenSSL error queue; they are dropped
  // so that a later failure does not report them as its cause.
  ERR_clear_error();
  return valid;
}

bool PkiUtils::VerifyDigest(std::span<const uint8_t> sha1, const Bytes& signature, const Bytes& certificate) {
  // Kept in a local variable because the key below is borrowed from it.
  Certificate cert = Certificate::decode(certificate);
  EVP_PKEY* key = X509_get0_pubkey(cert.x509());
  if (key == nullptr) {
    std::string why = platform::certstore::opensslErrors();
    throw CryptographicException(NTE_BAD_KEY, "The certificate's public key cannot be read" +
                                                  (why.empty() ? "" : ": " + why));
  }
  requireRsa(key, "public key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  // Padding and digest type must match those in SignDigest. A digest of the wrong length returns
  // false here, whereas SignDigest throws.
  const bool valid = sha1.size() == SHA_DIGEST_LENGTH && ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                     EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                     EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1 &&
                     EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), sha1.data(), sha1.size()) == 1;
  ERR_clear_error();
  return valid;
}

}  // namespace Kel::Practices::Pki
