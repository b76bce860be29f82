/*
 * Builds throwaway keys and X.509 certificates in memory with OpenSSL, converts them to DER or
 * PEM, and loads them onto SoftHSM2 tokens through command-line tools. Certificates travel as DER
 * bytes: makeCert produces them, and toPem and the token helpers take them as input. For token
 * work, useOwnSoftHsm has to come first, because it sets the environment variable that selects the
 * token directory; makeToken then initialises a token and hands over to addToToken. Key and name
 * helpers report failure by throwing, while the token helpers return false and append the tools'
 * output to the caller's log.
 */
#include "testcerts.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <stdexcept>

#include "test_support.h"

namespace testcerts {
namespace {

Key wrap(EVP_PKEY* k) {
  if (k == nullptr) throw std::runtime_error("key generation failed");
  // The shared pointer takes ownership and frees the key with OpenSSL's own function when the last
  // copy goes.
  return Key(k, EVP_PKEY_free);
}

void addRdns(X509_NAME* name, const std::vector<Rdn>& rdns) {
  for (const Rdn& rdn : rdns) {
    bool first = true;
    for (const auto& [field, value] : rdn) {
      // set 0 starts a new RDN, -1 adds to the previous one (a multi-valued RDN).
      if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, first ? 0 : -1) != 1)
        throw std::runtime_error("bad name attribute " + field);
      first = false;
    }
  }
}

}  // namespace

// A fresh key neither reads nor replaces the cached one, so later plain calls still get the
// earlier key.
Key rsaKey(bool fresh) {
  static Key cached;
  if (!fresh && cached) return cached;
  Key k = wrap(EVP_RSA_gen(2048));
  if (!fresh) cached = k;
  return k;
}

Key ecKey() { return wrap(EVP_EC_gen("P-256")); }

Bytes makeCert(const CertOptions& opts) {
  Key key = opts.key ? opts.key : ecKey();
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  BIGNUM* bn = nullptr;
  // With bn null, OpenSSL allocates the number; "1234" becomes 0x1234, or 4660.
  BN_hex2bn(&bn, opts.serialHex.c_str());
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  X509_set_serialNumber(x, serial);
  ASN1_INTEGER_free(serial);
  BN_free(bn);
  // Offsets are seconds from now: -1 day gives -86400, which makes the certificate already valid.
  X509_gmtime_adj(X509_getm_notBefore(x), opts.notBeforeDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(x), opts.notAfterDays * 86400L);
  // The getter returns the certificate's internal name, so entries are added in place and nothing
  // is freed here.
  addRdns(X509_get_subject_name(x), opts.subject);
  addRdns(X509_get_issuer_name(x), opts.issuer.empty() ? opts.subject : opts.issuer);
  X509_set_pubkey(x, key.get());
  if (opts.ca) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    // X509_add_ext stores a copy, so the original is still freed here; -1 appends it.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields set above. Success returns the
  // signature length, hence the test for <= 0.
  if (X509_sign(x, (opts.issuerKey ? opts.issuerKey : key).get(), EVP_sha256()) <= 0) throw std::runtime_error("X509_sign failed");
  unsigned char* der = nullptr;
  // A null der makes OpenSSL allocate the buffer, which is released after copying.
  int len = i2d_X509(x, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

Bytes simpleCert(const std::string& cn, const std::string& serialHex, Key key) {
  CertOptions s;
  s.subject = {{{"O", "Test"}}, {{"CN", cn}}};
  s.serialHex = serialHex;
  s.key = key;
  return makeCert(s);
}

std::string toPem(const Bytes& der) {
  // d2i_X509 advances the pointer it is given, so it gets a separate variable.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the copy must be made before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(x);
  return out;
}

std::string keyPemClear(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The key is written before the certificate, and a failure there returns before the certificate is
// tried. Both objects get the same id and label, which is how they are matched as a pair.
bool addToToken(const std::string& label, const std::string& pin, const Bytes& certDer, EVP_PKEY* key,
                const std::string& idHex, std::string& log) {
  std::filesystem::path dir = testsupport::freshDir("token-objects");
  const std::string tool = "pkcs11-tool --module " BIDHAVEN_TEST_P11KIT_PROXY " --token-label '" + label +
                           "' --login --pin '" + pin + "' --id " + idHex + " --label obj" + idHex;
  if (key != nullptr) {
    BIO* bio = BIO_new(BIO_s_mem());
    i2d_PKCS8PrivateKey_bio(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    testsupport::writeFile(dir / "key.der", std::string(data, static_cast<size_t>(n)));
    BIO_free(bio);
    auto r = testsupport::run(tool + " --write-object " + (dir / "key.der").string() + " --type privkey");
    log += r.output;
    if (r.status != 0) return false;
  }
  testsupport::writeFile(dir / "cert.der", str(certDer));
  auto r = testsupport::run(tool + " --write-object " + (dir / "cert.der").string() + " --type cert");
  log += r.output;
  return r.status == 0;
}

bool makeToken(const std::string& label, const std::string& pin, const Bytes& certDer, EVP_PKEY* key,
               const std::string& idHex, std::string& log) {
  auto r = testsupport::run("softhsm2-util --init-token --free --label '" + label + "' --pin '" + pin +
                            "' --so-pin 5678");
  log += r.output;
  // The short circuit skips loading objects when initialisation failed.
  return r.status == 0 && addToToken(label, pin, certDer, key, idHex, log);
}

void useOwnSoftHsm(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "tokens");
  testsupport::writeFile(dir / "softhsm2.conf", "directories.tokendir = " + (dir / "tokens").string() +
                                                    "\nobjectstore.backend = file\nlog.level = ERROR\n");
  // The final 1 overwrites an existing value, so each call redirects the whole process to its own
  // directory.
  setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
}

}  // namespace testcerts

#if defined(__SANITIZE_ADDRESS__)
// libp11 0.4.12 loses its previous slot list each time the slots are listed again.
extern "C" const char* __lsan_default_suppressions() { return "leak:libp11.so\n"; }
#endif
