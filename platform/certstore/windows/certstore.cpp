// The system certificate stores through CryptoAPI: a store is opened read-only, its
// certificates are duplicated into handles of their own and the store is closed again, so a
// certificate outlives the store with its key properties (CryptoAPI keeps a context's store
// alive until the last context is freed).
#include "platform/certstore/certstore.h"
#include "platform/win/text.h"

#include <ncrypt.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace platform::certstore {

struct Certificate::Context {
  PCCERT_CONTEXT cert = nullptr;  // owned
  Bytes der;
  ~Context() { CertFreeCertificateContext(cert); }
};

namespace {

// GetLastError of a CryptoAPI call as an HRESULT: the crypt and NTE codes already are.
HRESULT lastError() {
  const DWORD e = GetLastError();
  if (e == 0) return E_FAIL;
  return (e & 0x80000000u) != 0 ? static_cast<HRESULT>(e) : HRESULT_FROM_WIN32(e);
}

std::string hex(const BYTE* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0x0F]);
  }
  return out;
}

std::string nameText(const CERT_NAME_BLOB& name) {
  const DWORD flags = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
  auto* blob = const_cast<CERT_NAME_BLOB*>(&name);
  const DWORD n = CertNameToStrW(X509_ASN_ENCODING, blob, flags, nullptr, 0);
  if (n <= 1) return {};
  std::wstring text(n, L'\0');
  CertNameToStrW(X509_ASN_ENCODING, blob, flags, text.data(), n);
  return platform::utf16ToUtf8(std::wstring_view(text.c_str(), n - 1));  // without the terminating zero
}

int64_t unixSeconds(const FILETIME& t) {
  // 100-nanosecond ticks since 1601-01-01.
  const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000u) - 11644473600LL;
}

std::shared_ptr<Certificate::Context> adopt(PCCERT_CONTEXT cert) {
  auto ctx = std::make_shared<Certificate::Context>();
  ctx->cert = cert;
  ctx->der.assign(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
  return ctx;
}

}  // namespace

struct Access {
  static Certificate make(std::shared_ptr<const Certificate::Context> ctx) { return Certificate(std::move(ctx)); }
};

Certificate Certificate::decode(const uint8_t* data, size_t size) {
  Bytes der;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.find("-----BEGIN") != std::string_view::npos) {
    DWORD n = 0;
    if (CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, nullptr, &n,
                             nullptr, nullptr) &&
        n > 0) {
      der.resize(n);
      if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                &n, nullptr, nullptr))
        der.clear();
      der.resize(n);
    }
    data = der.data();
    size = der.size();
  }
  PCCERT_CONTEXT cert = size == 0 ? nullptr
                                  : CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, data,
                                                                 static_cast<DWORD>(size));
  if (cert == nullptr) throw Error(CRYPT_E_ASN1_BADTAG, "The bytes are not an X.509 certificate");
  return Access::make(adopt(cert));
}

const Certificate::Context& Certificate::ctx() const {
  if (!ctx_) throw Error(E_HANDLE, "No certificate");
  return *ctx_;
}

const Bytes& Certificate::der() const { return ctx().der; }
PCCERT_CONTEXT Certificate::context() const { return ctx().cert; }

std::string Certificate::serialNumber() const {
  // CryptoAPI keeps the INTEGER's octets least significant first.
  const CRYPT_INTEGER_BLOB& s = ctx().cert->pCertInfo->SerialNumber;
  std::vector<BYTE> octets(s.pbData, s.pbData + s.cbData);
  std::reverse(octets.begin(), octets.end());
  return hex(octets.data(), octets.size());
}

std::string Certificate::subject() const { return nameText(ctx().cert->pCertInfo->Subject); }
std::string Certificate::issuer() const { return nameText(ctx().cert->pCertInfo->Issuer); }

std::string Certificate::thumbprint() const {
  BYTE hash[20];
  DWORD n = sizeof hash;
  if (!CertGetCertificateContextProperty(ctx().cert, CERT_SHA1_HASH_PROP_ID, hash, &n))
    throw Error(lastError(), "The certificate's thumbprint cannot be computed");
  return hex(hash, n);
}

int64_t Certificate::notBefore() const { return unixSeconds(ctx().cert->pCertInfo->NotBefore); }
int64_t Certificate::notAfter() const { return unixSeconds(ctx().cert->pCertInfo->NotAfter); }

KeyKind Certificate::keyKind() const {
  // A bound key is named by the key-provider property (what an import or a smart card's
  // propagation sets), or held open in the context by a key handle.
  DWORD n = 0;
  PCCERT_CONTEXT c = ctx().cert;
  if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n) ||
      CertGetCertificateContextProperty(c, CERT_KEY_CONTEXT_PROP_ID, nullptr, &n) ||
      CertGetCertificateContextProperty(c, CERT_NCRYPT_KEY_HANDLE_PROP_ID, nullptr, &n))
    return KeyKind::Provider;
  return KeyKind::None;
}

std::string Certificate::tokenLabel() const {
  // A smart card's certificate names the card's provider in its key-provider property; the
  // card itself is only reached by opening the key, which may ask for the PIN, so the picker
  // shows the provider.
  DWORD n = 0;
  PCCERT_CONTEXT c = ctx().cert;
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n) || n < sizeof(CRYPT_KEY_PROV_INFO))
    return {};
  std::vector<BYTE> buffer(n);
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &n)) return {};
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  if (info->pwszProvName == nullptr) return {};
  const std::wstring provider = info->pwszProvName;
  if (provider.find(L"Smart Card") == std::wstring::npos) return {};
  return platform::utf16ToUtf8(provider);
}

void Certificate::unlockKey() const {
  // Cached on the context, as signing later finds it; a provider that asks for a PIN asks now.
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
  DWORD keySpec = 0;
  BOOL mustFree = FALSE;
  if (!CryptAcquireCertificatePrivateKey(ctx().cert, CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG,
                                         nullptr, &handle, &keySpec, &mustFree))
    throw Error(lastError(), "The certificate's private key cannot be used");
  if (mustFree) {
    if (keySpec == CERT_NCRYPT_KEY_SPEC) NCryptFreeObject(handle);
    else CryptReleaseContext(handle, 0);
  }
}

Store Store::open(std::string_view name, StoreLocation location) {
  const DWORD where =
      location == StoreLocation::LocalMachine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
  const std::wstring storeName = platform::utf8ToUtf16(name);
  HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                               where | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, storeName.c_str());
  if (h == nullptr) {
    const HRESULT hr = lastError();
    throw Error(hr, "The certificate store \"" + std::string(name) + "\" cannot be opened");
  }
  Store store;
  PCCERT_CONTEXT c = nullptr;
  // Each context the enumeration hands out is freed by the next step; a duplicate is kept.
  while ((c = CertEnumCertificatesInStore(h, c)) != nullptr)
    store.certs_.push_back(Access::make(adopt(CertDuplicateCertificateContext(c))));
  CertCloseStore(h, 0);
  return store;
}

}  // namespace platform::certstore
