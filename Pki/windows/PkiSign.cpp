// Signing and verifying through CryptoAPI: the private key is used by the provider the
// certificate's key properties name (a software provider, a CNG key storage provider or a
// smart card's), which also asks for a PIN when its key wants one, so keys on cards sign on
// the card. The signatures are the same bytes as PKCS#1 v1.5 gives anywhere: CryptoAPI only
// writes them least significant octet first, so they are reversed on the way in and out.
#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "Pki/PkiUtils.h"

namespace Kel::Practices::Pki {
namespace {

constexpr size_t kSha1Length = 20;

HRESULT lastError() {
  const DWORD e = GetLastError();
  if (e == 0) return E_FAIL;
  return (e & 0x80000000u) != 0 ? static_cast<HRESULT>(e) : HRESULT_FROM_WIN32(e);
}

std::string codeText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

[[noreturn]] void fail(HRESULT hr, const std::string& what) {
  throw CryptographicException(hr, what + " (" + codeText(hr) + ")");
}

// RSASSA-PKCS1-v1_5 wants a plain RSA key.
void requireRsa(PCCERT_CONTEXT cert, const char* which) {
  const char* oid = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  if (oid == nullptr || std::strcmp(oid, szOID_RSA_RSA) != 0)
    throw CryptographicException(NTE_BAD_ALGID, std::string("The certificate's ") + which + " is not an RSA key");
}

struct Prov {
  HCRYPTPROV h = 0;
  ~Prov() {
    if (h != 0) CryptReleaseContext(h, 0);
  }
};
struct Hash {
  HCRYPTHASH h = 0;
  ~Hash() {
    if (h != 0) CryptDestroyHash(h);
  }
};
struct Key {
  HCRYPTKEY h = 0;
  ~Key() {
    if (h != 0) CryptDestroyKey(h);
  }
};

// A SHA-1 hash object holding a digest computed elsewhere.
void digestHash(HCRYPTPROV prov, std::span<const uint8_t> sha1, Hash& hash) {
  if (!CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash.h)) fail(lastError(), "No SHA-1 hash from the provider");
  if (!CryptSetHashParam(hash.h, HP_HASHVAL, const_cast<BYTE*>(sha1.data()), 0))
    fail(lastError(), "The digest cannot be given to the provider");
}

Bytes sha1Of(const Bytes& data) {
  Bytes digest(kSha1Length);
  DWORD n = static_cast<DWORD>(digest.size());
  if (!CryptHashCertificate(0, CALG_SHA1, 0, data.data(), static_cast<DWORD>(data.size()), digest.data(), &n) ||
      n != kSha1Length)
    fail(lastError(), "The data's SHA-1 digest cannot be computed");
  return digest;
}

}  // namespace

struct Sha1::State {
  Prov prov;
  Hash hash;
};

Sha1::Sha1() : state_(new State) {
  if (!CryptAcquireContextW(&state_->prov.h, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) ||
      !CryptCreateHash(state_->prov.h, CALG_SHA1, 0, 0, &state_->hash.h)) {
    delete state_;
    throw std::bad_alloc();
  }
}
Sha1::~Sha1() { delete state_; }
void Sha1::Update(std::span<const uint8_t> bytes) {
  // CryptHashData takes at most 4 GiB a call. A refused piece is an error: left out, the
  // digest would be of other bytes and its signature would fail to verify for no told reason.
  while (!bytes.empty()) {
    const size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    if (!CryptHashData(state_->hash.h, bytes.data(), static_cast<DWORD>(n), 0))
      fail(lastError(), "The data cannot be given to the SHA-1 hash");
    bytes = bytes.subspan(n);
  }
}
Bytes Sha1::Final() {
  Bytes digest(kSha1Length);
  DWORD n = static_cast<DWORD>(digest.size());
  if (!CryptGetHashParam(state_->hash.h, HP_HASHVAL, digest.data(), &n, 0)) fail(lastError(), "No SHA-1 digest");
  digest.resize(n);
  return digest;
}

Bytes PkiUtils::Sign(const Bytes& data, const Certificate& certificate) {
  return SignDigest(sha1Of(data), certificate);
}

Bytes PkiUtils::SignDigest(std::span<const uint8_t> sha1, const Certificate& certificate) {
  if (!certificate) throw CryptographicException(E_POINTER, "No certificate to sign with");
  if (sha1.size() != kSha1Length) throw CryptographicException(E_INVALIDARG, "A SHA-1 digest is 20 bytes");
  PCCERT_CONTEXT cert = certificate.context();
  requireRsa(cert, "public key");

  // The cache flag keeps the key open on the context (and so an entered PIN) for as long as
  // the certificate lives; such a handle is not ours to free.
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
  DWORD keySpec = 0;
  BOOL mustFree = FALSE;
  if (!CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG,
                                         nullptr, &handle, &keySpec, &mustFree))
    fail(lastError(), "The certificate's private key cannot be used");

  Bytes signature;
  HRESULT hr = S_OK;
  if (keySpec == CERT_NCRYPT_KEY_SPEC) {
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA1_ALGORITHM};
    DWORD length = 0;
    SECURITY_STATUS st = NCryptSignHash(handle, &padding, const_cast<BYTE*>(sha1.data()), kSha1Length, nullptr, 0,
                                        &length, BCRYPT_PAD_PKCS1);
    if (st == ERROR_SUCCESS) {
      signature.resize(length);
      st = NCryptSignHash(handle, &padding, const_cast<BYTE*>(sha1.data()), kSha1Length, signature.data(), length,
                          &length, BCRYPT_PAD_PKCS1);
      signature.resize(length);
    }
    if (st != ERROR_SUCCESS) hr = static_cast<HRESULT>(st);
    if (mustFree) NCryptFreeObject(handle);
  } else {
    {
      Hash hash;
      try {
        digestHash(handle, sha1, hash);
        DWORD length = 0;
        if (!CryptSignHashW(hash.h, keySpec, nullptr, 0, nullptr, &length)) {
          hr = lastError();
        } else {
          signature.resize(length);
          if (!CryptSignHashW(hash.h, keySpec, nullptr, 0, signature.data(), &length)) hr = lastError();
          signature.resize(length);
          std::reverse(signature.begin(), signature.end());
        }
      } catch (const CryptographicException& e) {
        hr = e.code();
      }
    }
    if (mustFree) CryptReleaseContext(handle, 0);
  }
  if (FAILED(hr) || signature.empty()) fail(FAILED(hr) ? hr : NTE_FAIL, "The data could not be signed");
  return signature;
}

bool PkiUtils::Verify(const Bytes& data, const Bytes& signature, const Certificate& certificate) {
  if (!certificate) throw CryptographicException(E_POINTER, "No certificate to verify with");
  return VerifyDigest(sha1Of(data), signature, certificate.der());
}

bool PkiUtils::VerifyDigest(std::span<const uint8_t> sha1, const Bytes& signature, const Bytes& certificate) {
  const Certificate cert = Certificate::decode(certificate);
  PCCERT_CONTEXT c = cert.context();
  requireRsa(c, "public key");
  if (sha1.size() != kSha1Length || signature.empty()) return false;
  Prov prov;
  if (!CryptAcquireContextW(&prov.h, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
    fail(lastError(), "No RSA provider to verify with");
  Key key;
  if (!CryptImportPublicKeyInfo(prov.h, X509_ASN_ENCODING, &c->pCertInfo->SubjectPublicKeyInfo, &key.h))
    fail(lastError(), "The certificate's public key cannot be read");
  // The provider takes a signature exactly as long as the modulus.
  DWORD bits = 0;
  DWORD n = sizeof bits;
  if (!CryptGetKeyParam(key.h, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &n, 0))
    fail(lastError(), "The certificate's key length cannot be read");
  if (signature.size() != (bits + 7) / 8) return false;
  Hash hash;
  digestHash(prov.h, sha1, hash);
  Bytes reversed(signature.rbegin(), signature.rend());
  return CryptVerifySignatureW(hash.h, reversed.data(), static_cast<DWORD>(reversed.size()), key.h, nullptr, 0) != 0;
}

}  // namespace Kel::Practices::Pki
