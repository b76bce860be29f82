// PKCS#12 files: read with their password, added to a store with the key re-encrypted under a
// passphrase of the user's own, and the same through the platform's dialogs.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/certstore/internal.h"
#include "platform/ui/language.h"
#include "platform/ui/ui.h"

namespace platform::certstore {
namespace {

Bytes toDer(X509* x) {
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  Bytes bytes(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return bytes;
}

// Files written by older systems use RC2 or 3DES, which OpenSSL 3 keeps in its legacy provider.
// The legacy provider is there only while a file is read: this runs inside the browser's
// helper, whose TLS must not gain those algorithms. Loading a provider by name ends the
// implicit default one, so the default is loaded by name too, once, and stays for the process
// (the key read here is encrypted again after the read).
class LegacyForReading {
 public:
  LegacyForReading() {
    static OSSL_PROVIDER* const standard = OSSL_PROVIDER_load(nullptr, "default");
    (void)standard;
    legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
  }
  ~LegacyForReading() {
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
  }
  LegacyForReading(const LegacyForReading&) = delete;
  LegacyForReading& operator=(const LegacyForReading&) = delete;

 private:
  OSSL_PROVIDER* legacy_;
};

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char kImportTitle[] = "Import a Certificate";

}  // namespace

Pkcs12Contents readPkcs12(const Bytes& file, std::string_view password) {
  LegacyForReading legacy;
  ERR_clear_error();
  const unsigned char* p = file.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(file.size()));
  if (p12 == nullptr) {
    ERR_clear_error();
    throw Error(CRYPT_E_ASN1_BADTAG, "This is not a PKCS#12 file");
  }
  // PKCS12_parse wants a C string.
  std::string pw(password);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const bool macOk = PKCS12_verify_mac(p12, pw.c_str(), static_cast<int>(pw.size())) == 1;
  const bool parsed = macOk && PKCS12_parse(p12, pw.c_str(), &key, &cert, &chain) == 1;
  OPENSSL_cleanse(pw.data(), pw.capacity());
  PKCS12_free(p12);
  ERR_clear_error();
  Pkcs12Contents out;
  out.key.reset(key, EVP_PKEY_free);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) out.issuers.push_back(toDer(sk_X509_value(chain, i)));
  sk_X509_pop_free(chain, X509_free);
  if (!macOk) throw Error(HRESULT_FROM_WIN32(ERROR_INVALID_PASSWORD), "The password is not correct");
  if (!parsed || cert == nullptr) {
    X509_free(cert);
    throw Error(CRYPT_E_NOT_FOUND, "The file holds no certificate that can be read");
  }
  out.certificate = toDer(cert);
  X509_free(cert);
  return out;
}

std::string addPkcs12(std::string_view storeName, StoreLocation location, const Pkcs12Contents& contents,
                      std::string_view passphrase) {
  NewKey key;
  if (contents.key) {
    key.kind = KeyKind::EncryptedFile;
    key.encryptedPkcs8Pem = encryptPrivateKey(contents.key.get(), passphrase);
  }
  std::string thumbprint = addCertificate(storeName, location, contents.certificate, key);
  // The issuers go where Windows keeps them, so the certificate can be sent with its chain.
  for (const Bytes& issuer : contents.issuers) addCertificate(kIntermediateStore, location, issuer, {});
  return thumbprint;
}

ImportResult importPkcs12WithDialogs(std::string_view storeName, StoreLocation location) {
  using ui::Status;
  ImportResult result;
  auto ended = [&](Status s, const std::string& error) {
    result.outcome = s == Status::Cancelled ? ImportResult::Outcome::Cancelled : ImportResult::Outcome::Failed;
    result.error = s == Status::Cancelled ? std::string() : error;
    return result;
  };

  ui::FileDialogOptions fileOptions;
  fileOptions.kind = ui::FileDialogKind::Open;
  fileOptions.title = ui::tr(kImportTitle);
  fileOptions.filter = "PKCS#12 Files (*.p12;*.pfx)|*.p12;*.pfx|All Files (*.*)|*.*";
  fileOptions.mustExist = true;
  ui::FileDialogResult chosen = ui::ShowFileDialog(fileOptions);
  if (chosen.status != Status::Chosen) return ended(chosen.status, chosen.error);
  const std::string name = baseName(chosen.path);

  Bytes file;
  {
    std::ifstream in(chosen.path, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return ended(Status::Failed, ui::trf("\"{1}\" cannot be read.", {name}));
  }

  {
    // A file that is not PKCS#12 is said before a password is asked for it.
    const unsigned char* p = file.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(file.size()));
    ERR_clear_error();
    if (p12 == nullptr) return ended(Status::Failed, ui::trf("\"{1}\" cannot be imported: it is not a PKCS#12 file.", {name}));
    PKCS12_free(p12);
  }
  Pkcs12Contents contents;
  std::string notice;
  for (int attempt = 1;; ++attempt) {
    ui::SecretPromptOptions ask;
    ask.title = ui::tr(kImportTitle);
    ask.text = ui::trf("Enter the password of \"{1}\".", {name});
    ask.kind = ui::SecretKind::Password;
    ask.notice = notice;
    ui::SecretPromptResult password = ui::PromptForSecret(ask);
    if (password.status != Status::Chosen) return ended(password.status, password.error);
    try {
      contents = readPkcs12(file, std::string_view(password.secret.data(), password.secret.size()));
      break;
    } catch (const Error& e) {
      if (e.code() != HRESULT_FROM_WIN32(ERROR_INVALID_PASSWORD))
        return ended(Status::Failed, ui::trf("\"{1}\" cannot be imported: {2}.", {name, e.what()}));
      if (attempt == kImportPasswordAttempts)
        return ended(Status::Failed, ui::trf("Nothing was imported: the password of \"{1}\" was not correct.", {name}));
      notice = ui::tr("The password is not correct.");
    }
  }

  ui::SecretBuffer passphrase;
  if (contents.key) {
    const std::string holder = holderText(Certificate::decode(contents.certificate).x509());
    notice.clear();
    while (true) {
      ui::SecretPromptOptions ask;
      ask.title = ui::tr(kImportTitle);
      ask.text = ui::trf("Choose a passphrase for the signing key of {1}. It protects the key on this computer and is "
                         "asked each time you sign.",
                         {holder});
      ask.notice = notice;
      ui::SecretPromptResult first = ui::PromptForSecret(ask);
      if (first.status != Status::Chosen) return ended(first.status, first.error);
      if (first.secret.empty()) {
        notice = ui::tr("The passphrase cannot be empty.");
        continue;
      }
      ask.text = ui::tr("Enter the same passphrase again.");
      ask.notice.clear();
      ui::SecretPromptResult again = ui::PromptForSecret(ask);
      if (again.status != Status::Chosen) return ended(again.status, again.error);
      if (again.secret.size() == first.secret.size() &&
          CRYPTO_memcmp(again.secret.data(), first.secret.data(), first.secret.size()) == 0) {
        passphrase = std::move(first.secret);
        break;
      }
      notice = ui::tr("The passphrases do not match.");
    }
  }
  try {
    result.thumbprint =
        addPkcs12(storeName, location, contents, std::string_view(passphrase.data(), passphrase.size()));
  } catch (const Error& e) {
    return ended(Status::Failed, ui::trf("\"{1}\" cannot be imported: {2}.", {name, e.what()}));
  }
  result.outcome = ImportResult::Outcome::Imported;
  return result;
}

}  // namespace platform::certstore
