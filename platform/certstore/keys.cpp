// Private keys: encrypted key files and the process-wide cache of unlocked keys.
//
// A key is unlocked (passphrase or PIN asked) the first time a process uses it and then kept
// in memory until the process ends or forgetUnlockedKeys() is called, as Windows keeps a key
// container open for the process: one upload after another does not ask again. The secret
// itself is never kept: it is wiped as soon as the key is decrypted or the token logged in.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/certstore/internal.h"
#include "platform/certstore/keycache.h"
#include "platform/ui/language.h"
#include "platform/ui/ui.h"

namespace platform::certstore {
namespace {

struct KeyCache {
  std::mutex mutex;
  std::map<std::string, EVP_PKEY*> keys;  // guarded by mutex; each holds one reference
};

// Never destroyed: token keys may belong to a PKCS#11 module that is already gone at exit.
KeyCache& cache() {
  static KeyCache* c = new KeyCache;
  return *c;
}

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return hex(md, n);
}

}  // namespace

std::string holderText(const X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  auto first = [&](int nid) -> std::string {
    int i = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (i < 0) return {};
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    if (n < 0) return {};
    std::string value(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return value;
  };
  std::string name = first(NID_commonName);
  std::string organisation = first(NID_organizationName);
  if (name.empty()) name = organisation.empty() ? nameToString(subject) : organisation;
  else if (!organisation.empty()) name += " (" + organisation + ")";
  return name;
}

EVP_PKEY* cachedKey(const std::string& id) {
  KeyCache& c = cache();
  std::lock_guard lock(c.mutex);
  auto it = c.keys.find(id);
  if (it == c.keys.end()) return nullptr;
  EVP_PKEY_up_ref(it->second);
  return it->second;
}

void cacheKey(const std::string& id, EVP_PKEY* key) {
  KeyCache& c = cache();
  std::lock_guard lock(c.mutex);
  EVP_PKEY_up_ref(key);
  auto [it, inserted] = c.keys.emplace(id, key);
  if (!inserted) {
    EVP_PKEY_free(it->second);
    it->second = key;
  }
}

void evictKey(const std::string& id) {
  KeyCache& c = cache();
  std::lock_guard lock(c.mutex);
  auto it = c.keys.find(id);
  if (it == c.keys.end()) return;
  EVP_PKEY_free(it->second);
  c.keys.erase(it);
}

void forgetUnlockedKeys() {
  KeyCache& c = cache();
  std::lock_guard lock(c.mutex);
  for (auto& [id, key] : c.keys) EVP_PKEY_free(key);
  c.keys.clear();
}

EVP_PKEY* unlockFileKey(const Certificate::Context& ctx) {
  const std::string id = "file:" + sha256Hex(ctx.keyData);
  if (EVP_PKEY* key = cachedKey(id)) return key;

  // Read the encrypted structure first, so a damaged file is not mistaken for a wrong
  // passphrase.
  BIO* bio = BIO_new_mem_buf(ctx.keyData.data(), static_cast<int>(ctx.keyData.size()));
  X509_SIG* p8 = bio ? PEM_read_bio_PKCS8(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (p8 == nullptr) {
    opensslErrors();
    throw Error(NTE_BAD_KEYSET, "The private key file of the certificate is damaged");
  }

  // A mistyped passphrase is asked again, as a person expects, a few times; cancelling ends
  // at once.
  ui::SecretPromptOptions prompt;
  prompt.title = ui::tr(kUnlockTitle);
  prompt.kind = ui::SecretKind::Passphrase;
  prompt.text = ui::trf("Enter the passphrase of the signing key of {1} to sign and send your proposal.",
                        {holderText(ctx.x509)});
  PKCS8_PRIV_KEY_INFO* info = nullptr;
  for (int attempt = 1; info == nullptr; ++attempt) {
    ui::SecretPromptResult answer = ui::PromptForSecret(prompt);
    if (answer.status != ui::Status::Chosen) {
      X509_SIG_free(p8);
      if (answer.status == ui::Status::Cancelled)
        throw Error(HRESULT_FROM_WIN32(ERROR_CANCELLED), "The passphrase prompt was cancelled");
      throw Error(HRESULT_FROM_WIN32(ERROR_CANCELLED), "The passphrase cannot be asked: " + answer.error);
    }
    info = PKCS8_decrypt(p8, answer.secret.data(), static_cast<int>(answer.secret.size()));
    answer.secret.clear();
    if (info != nullptr) break;
    opensslErrors();
    if (attempt == kUnlockAttempts) {
      X509_SIG_free(p8);
      throw Error(HRESULT_FROM_WIN32(ERROR_INVALID_PASSWORD), "The passphrase for the private key is not correct");
    }
    prompt.notice = ui::tr("The passphrase is not correct");
  }
  X509_SIG_free(p8);
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) {
    opensslErrors();
    throw Error(NTE_BAD_KEYSET, "The private key file of the certificate is damaged");
  }
  if (X509_check_private_key(ctx.x509, key) != 1) {
    EVP_PKEY_free(key);
    opensslErrors();
    throw Error(NTE_BAD_KEYSET, "The private key file does not belong to the certificate");
  }
  cacheKey(id, key);
  return key;
}

std::string encryptPrivateKey(EVP_PKEY* key, std::string_view passphrase) {
  if (passphrase.empty()) throw Error(E_INVALIDARG, "A passphrase is required to protect the private key");
  // PBES2: PBKDF2 with HMAC-SHA256 at a count that makes guessing a passphrase from a stolen
  // file slow (OpenSSL's default of 2048 does not), a fresh salt, AES-256-CBC. Reading takes
  // the parameters from the file, so files written with other counts still open.
  X509_ALGOR* pbe = PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), kKeyFileIterations, nullptr, kKeyFileSaltLength, nullptr,
                                      NID_hmacWithSHA256);
  PKCS8_PRIV_KEY_INFO* info = pbe != nullptr ? EVP_PKEY2PKCS8(key) : nullptr;
  X509_SIG* p8 = info != nullptr ? PKCS8_set0_pbe(passphrase.data(), static_cast<int>(passphrase.size()), info, pbe)
                                 : nullptr;
  if (p8 == nullptr) X509_ALGOR_free(pbe);  // owned by p8 once that exists
  PKCS8_PRIV_KEY_INFO_free(info);
  BIO* bio = p8 != nullptr ? BIO_new(BIO_s_mem()) : nullptr;
  bool ok = bio != nullptr && PEM_write_bio_PKCS8(bio, p8) == 1;
  X509_SIG_free(p8);
  std::string pem;
  if (ok) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    pem.assign(p, static_cast<size_t>(n));
  }
  BIO_free(bio);
  if (!ok) {
    std::string why = opensslErrors();
    throw Error(NTE_BAD_KEY, "The private key cannot be encrypted: " + why);
  }
  return pem;
}

}  // namespace platform::certstore
