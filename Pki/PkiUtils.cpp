#include "Pki/PkiUtils.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "platform/ui/language.h"
#include "platform/ui/ui.h"

namespace Kel::Practices::Pki {
namespace {

const char kMissingInformation[] = "Invalid Certificate - issuer or subject, missing information";

std::string toUpper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string toLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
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

// Text after the first occurrence of tag up to the next comma (or the end), as found.
bool fieldAfter(const std::string& name, const std::string& tag, std::string& out) {
  size_t pos = name.find(tag);
  if (pos == std::string::npos) return false;
  pos += tag.size();
  size_t end = name.find(',', pos);
  out = name.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  return true;
}

}  // namespace

std::optional<Certificate> PkiUtils::GetCertificate(const std::string& storeName, StoreLocation location,
                                                    const Selector& select) {
  // The store is a snapshot owned by this frame: it is closed on every way out.
  CertificateStore store = CertificateStore::open(storeName, location);
  return select(store);
}

std::optional<Certificate> PkiUtils::PropmptForCertificate(const std::string& storeName, StoreLocation location) {
  // With nothing that can sign, the picker offers to import a PKCS#12 file into this store and
  // then shows the store again, the imported certificate in it.
  std::string notice;
  while (true) {
    bool importAsked = false;
    std::optional<Certificate> chosen =
        GetCertificate(storeName, location, [&](const CertificateStore& store) -> std::optional<Certificate> {
          const std::vector<Certificate>& certs = store.certificates();
          platform::ui::CertificateDialogOptions options;
          options.owner = nullptr;
          options.title = "Select Certificate";
          options.text = "Choose a Certificate below.";
          options.noKeyHint = platform::ui::tr(
              "No certificate here can sign a proposal. To add yours from a PKCS#12 file (.p12 or .pfx), "
              "choose Import\u2026; a smart card or token is listed here while it is plugged in.");
          options.offerImport = true;
          options.notice = notice;
          for (const Certificate& c : certs) {
            platform::ui::CertificateEntry e;
            e.subject = c.subject();
            e.issuer = c.issuer();
            e.serial = c.serialNumber();
            e.notBefore = c.notBefore();
            e.notAfter = c.notAfter();
            e.hasPrivateKey = c.hasPrivateKey();
            e.tokenLabel = c.tokenLabel();
            options.certificates.push_back(std::move(e));
          }
          platform::ui::CertificateDialogResult result = platform::ui::ShowCertificateDialog(options);
          switch (result.status) {
            case platform::ui::Status::Chosen:
              if (result.index < certs.size()) return certs[result.index];
              throw CryptographicException(E_UNEXPECTED, "The certificate dialog chose no listed certificate");
            case platform::ui::Status::Cancelled:
              importAsked = result.importAsked;
              return std::nullopt;
            case platform::ui::Status::Failed:
              break;
          }
          throw CryptographicException(E_FAIL, "The certificate selection dialog cannot be shown: " + result.error);
        });
    if (!importAsked) return chosen;
    platform::certstore::ImportResult imported = platform::certstore::importPkcs12WithDialogs(storeName, location);
    notice = imported.outcome == platform::certstore::ImportResult::Outcome::Failed ? imported.error : std::string();
  }
}

std::optional<Certificate> PkiUtils::FindCertificate(const std::string& serialNumber, const std::string& storeName,
                                                     StoreLocation location) {
  const std::string upper = toUpper(serialNumber);
  std::string noHyphens;
  std::copy_if(upper.begin(), upper.end(), std::back_inserter(noHyphens), [](char c) { return c != '-'; });
  return GetCertificate(storeName, location, [&](const CertificateStore& store) -> std::optional<Certificate> {
    for (const Certificate& c : store.certificates()) {
      std::string serial = toUpper(c.serialNumber());
      if (serial == upper || serial == noHyphens) return c;
    }
    return std::nullopt;
  });
}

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

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t length = 0;
  bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1 &&
            EVP_PKEY_sign(ctx.get(), nullptr, &length, sha1.data(), sha1.size()) == 1;
  Bytes signature(ok ? length : 0);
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

Bytes PkiUtils::Sign(const Bytes& data, const std::string& serialNumber, const std::string& storeName,
                     StoreLocation location) {
  std::optional<Certificate> cert = FindCertificate(serialNumber, storeName, location);
  if (!cert)
    throw CryptographicException(CRYPT_E_NOT_FOUND,
                                 "No certificate with the serial number " + serialNumber + " in the store");
  return Sign(data, *cert);
}

bool PkiUtils::Verify(const Bytes& data, const Bytes& signature, const Certificate& certificate) {
  if (!certificate) throw CryptographicException(E_POINTER, "No certificate to verify with");
  EVP_PKEY* key = X509_get0_pubkey(certificate.x509());
  if (key == nullptr) {
    std::string why = platform::certstore::opensslErrors();
    throw CryptographicException(NTE_BAD_KEY, "The certificate's public key cannot be read" +
                                                  (why.empty() ? "" : ": " + why));
  }
  requireRsa(key, "public key");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  bool valid = md != nullptr && EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha1(), nullptr, key) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
               EVP_DigestVerify(md.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
  ERR_clear_error();
  return valid;
}

bool PkiUtils::Verify(const Bytes& data, const Bytes& signature, const Bytes& certificate) {
  return Verify(data, signature, Certificate::decode(certificate));
}

bool PkiUtils::VerifyDigest(std::span<const uint8_t> sha1, const Bytes& signature, const Bytes& certificate) {
  Certificate cert = Certificate::decode(certificate);
  EVP_PKEY* key = X509_get0_pubkey(cert.x509());
  if (key == nullptr) {
    std::string why = platform::certstore::opensslErrors();
    throw CryptographicException(NTE_BAD_KEY, "The certificate's public key cannot be read" +
                                                  (why.empty() ? "" : ": " + why));
  }
  requireRsa(key, "public key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  const bool valid = sha1.size() == SHA_DIGEST_LENGTH && ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                     EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                     EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1 &&
                     EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), sha1.data(), sha1.size()) == 1;
  ERR_clear_error();
  return valid;
}

CertificateData PkiUtils::GetCertificateData(const Bytes& certificate) {
  Certificate cert = Certificate::decode(certificate);  // the decoder's error for non-certificates
  try {
    CertificateData d;
    d.CerificateSubject = cert.subject();
    if (!fieldAfter(d.CerificateSubject, "OU=", d.OU) || !fieldAfter(d.CerificateSubject, "CN=", d.CN))
      throw CryptographicException(E_FAIL, kMissingInformation);
    d.Issuer = GetCertificateIssuer(cert.issuer());
    d.CerificateSerial = cert.serialNumber();
    return d;
  } catch (const std::exception&) {
    throw CryptographicException(E_FAIL, kMissingInformation);
  }
}

CertificateIssuer PkiUtils::GetCertificateIssuer(const std::string& issuerName) {
  return toLower(issuerName).find("comsign") != std::string::npos ? CertificateIssuer::Comsign
                                                                   : CertificateIssuer::UnKnown;
}

}  // namespace Kel::Practices::Pki
