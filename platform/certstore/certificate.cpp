// Certificate handles and the text forms of serial numbers and names.
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/certstore/internal.h"

namespace platform::certstore {

// Turns each octet into two upper-case digits, high nibble first, with no separators: the octets
// 0x0A 0xF3 give "0AF3". Thumbprints, serial numbers and the '#' form of name values are built on
// it, so a change of case or spacing alters them all. Zero octets give an empty string.
std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0x0F]);
  }
  return out;
}

// Drains the calling thread's OpenSSL queue, oldest entry first, joining the entries with "; ".
// Callers that only want the queue emptied may ignore the result; an empty queue gives an empty
// string.
std::string opensslErrors() {
  std::string text;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

namespace {

// One certificate in DER. Other BER forms are refused: the store keeps the encoding OpenSSL
// writes back, and input whose re-encoding differs may not read back at all (a parameter
// written as an empty constructed [0] comes out as an end-of-contents pair).
X509* decodeDer(const uint8_t* data, size_t size, Bytes& der) {
  // The upper bound keeps the cast to long below within range, even where long has 32 bits.
  if (size == 0 || size >= (1u << 30)) return nullptr;
  const unsigned char* p = data;
  // Decoding moves p past the octets it consumed, which is how the next check detects trailing
  // data.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(size));
  if (x == nullptr) return nullptr;
  // Trailing bytes after the certificate mean these are not the bytes of one certificate.
  unsigned char* again = nullptr;
  const int len = p == data + size ? i2d_X509(x, &again) : -1;
  // The order of the tests matters: the octets are compared only once the re-encoding is known to
  // exist and to have the same length.
  const bool same = len > 0 && static_cast<size_t>(len) == size && std::memcmp(again, data, size) == 0;
  OPENSSL_free(again);
  if (!same) {
    X509_free(x);
    return nullptr;
  }
  der.assign(data, data + size);
  return x;
}

}  // namespace

// Input that starts exactly with "-----BEGIN" is read as PEM, anything else as DER, so text in
// front of the first block is refused. The result is not const: a caller can still fill in the key
// binding before a Certificate takes it as shared, const state.
std::shared_ptr<Certificate::Context> newContext(const uint8_t* data, size_t size) {
  X509* x = nullptr;
  Bytes der;
  static constexpr char kPem[] = "-----BEGIN";
  bool pem = size >= sizeof kPem - 1 && std::memcmp(data, kPem, sizeof kPem - 1) == 0;
  if (pem) {
    // The first certificate block; its content follows the DER rule too.
    BIO* bio = size < (1u << 30) ? BIO_new_mem_buf(data, static_cast<int>(size)) : nullptr;
    unsigned char* body = nullptr;
    long bodyLen = 0;
    if (bio != nullptr && PEM_bytes_read_bio(&body, &bodyLen, nullptr, PEM_STRING_X509, bio, nullptr, nullptr) == 1)
      x = decodeDer(body, static_cast<size_t>(bodyLen), der);
    OPENSSL_free(body);
    BIO_free(bio);
  } else {
    x = decodeDer(data, size, der);
  }
  if (x == nullptr) {
    // The queue is per thread; entries left here would turn up in the message of a later,
    // unrelated failure.
    ERR_clear_error();
    throw Error(CRYPT_E_ASN1_BADTAG, "The data is not a valid X.509 certificate");
  }
  auto ctx = std::make_shared<Certificate::Context>();
  // From here the context owns x and frees it in its destructor.
  ctx->x509 = x;
  ctx->der = std::move(der);
  ctx->origin = "file";
  return ctx;
}

// Works from the encoding rather than the number, so sign octets survive: serial 128 is encoded as
// 02 02 00 80 and gives "0080". A serial that cannot be encoded gives an empty string.
std::string serialNumberText(const X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  unsigned char* der = nullptr;
  int len = i2d_ASN1_INTEGER(serial, &der);
  if (len <= 0) {
    ERR_clear_error();
    return {};
  }
  // The text is the INTEGER's content octets: skip the tag and length with the decoder.
  const unsigned char* p = der;
  long contentLen = 0;
  int tag = 0, cls = 0;
  std::string text;
  // Bit 0x80 of the result signals a header that could not be parsed.
  if ((ASN1_get_object(&p, &contentLen, &tag, &cls, len) & 0x80) == 0 && p + contentLen <= der + len)
    text = hex(p, static_cast<size_t>(contentLen));
  ERR_clear_error();
  OPENSSL_free(der);
  return text;
}

namespace {

// Windows' X.500 key names (the CRYPT_RDN_ATTR_OID_GROUP_ID table CertNameToStr uses).
const char* shortName(const ASN1_OBJECT* obj) {
  struct Entry {
    int nid;
    const char* name;
  };
  static const Entry table[] = {
      {NID_commonName, "CN"},
      {NID_surname, "SN"},
      {NID_serialNumber, "SERIALNUMBER"},
      {NID_countryName, "C"},
      {NID_localityName, "L"},
      {NID_stateOrProvinceName, "S"},
      {NID_streetAddress, "STREET"},
      {NID_organizationName, "O"},
      {NID_organizationalUnitName, "OU"},
      {NID_title, "T"},
      {NID_givenName, "G"},
      {NID_initials, "I"},
      {NID_pkcs9_emailAddress, "E"},
      {NID_domainComponent, "DC"},
      {NID_description, "Description"},
      {NID_postalCode, "PostalCode"},
      {NID_postOfficeBox, "POBox"},
      {NID_telephoneNumber, "Phone"},
      {NID_x121Address, "X21Address"},
      {NID_dnQualifier, "dnQualifier"},
      {NID_pkcs9_unstructuredName, "UnstructuredName"},
      {NID_pkcs9_unstructuredAddress, "UnstructuredAddress"},
      {NID_userId, "UID"},
  };
  int nid = OBJ_obj2nid(obj);
  for (const Entry& e : table)
    if (e.nid == nid) return e.name;
  return nullptr;
}

bool needsQuotes(const std::string& v) {
  if (v.empty()) return false;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // The empty case has returned above, as front() and back() need at least one character.
  if (isSpace(v.front()) || isSpace(v.back())) return true;
  return v.find_first_of(",+=\"\n<>#;") != std::string::npos;
}

std::string valueText(const X509_NAME_ENTRY* entry) {
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  switch (ASN1_STRING_type(data)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_NUMERICSTRING: {
      unsigned char* utf8 = nullptr;
      int n = ASN1_STRING_to_UTF8(&utf8, data);
      if (n >= 0) {
        std::string v(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
        OPENSSL_free(utf8);
        if (needsQuotes(v)) {
          std::string q = "\"";
          for (char c : v) {
            // Doubling the inner quotes turns Acme "A", Ltd into "Acme ""A"", Ltd".
            if (c == '"') q += '"';
            q += c;
          }
          return q + "\"";
        }
        return v;
      }
      // Text that cannot be converted, such as a BMPString of odd length, falls through to the hex
      // form instead of failing the whole name.
      ERR_clear_error();
      break;
    }
    default:
      break;
  }
  // Values that are not text are shown as '#' and the hex of their encoding.
  ASN1_TYPE* any = ASN1_TYPE_new();
  std::string out = "#";
  // The value is copied into the wrapper, so freeing the wrapper leaves the name untouched. An
  // OCTET STRING holding 01 02 comes out as "#04020102", tag and length included.
  if (any != nullptr && ASN1_TYPE_set1(any, ASN1_STRING_type(data), data) == 1) {
    unsigned char* der = nullptr;
    int len = i2d_ASN1_TYPE(any, &der);
    if (len > 0) out += hex(der, static_cast<size_t>(len));
    OPENSSL_free(der);
  }
  ASN1_TYPE_free(any);
  ERR_clear_error();
  return out;
}

}  // namespace

// RDNs are reversed, but the attributes inside one keep their encoding order. With C=US in set 0,
// O=Acme in set 1, and CN=Dana and OU=Sales in set 2, the first pass covers entries 2 to 3 and the
// result is "CN=Dana + OU=Sales, O=Acme, C=US". A name without entries gives an empty string.
std::string nameToString(const X509_NAME* name) {
  int count = X509_NAME_entry_count(name);
  std::string out;
  // Entries are stored in encoding order with the RDN set number; walk RDNs from the last.
  int i = count - 1;
  while (i >= 0) {
    int set = X509_NAME_ENTRY_set(X509_NAME_get_entry(name, i));
    int first = i;
    while (first > 0 && X509_NAME_ENTRY_set(X509_NAME_get_entry(name, first - 1)) == set) --first;
    if (!out.empty()) out += ", ";
    for (int j = first; j <= i; ++j) {
      const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, j);
      if (j > first) out += " + ";
      const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
      if (const char* sn = shortName(obj)) {
        out += sn;
      } else {
        char oid[128];
        // The final 1 forces dotted numbers even for objects OpenSSL has a name for.
        OBJ_obj2txt(oid, sizeof oid, obj, 1);
        out += "OID.";
        out += oid;
      }
      out += '=';
      out += valueText(e);
    }
    i = first - 1;
  }
  return out;
}

// ---- Certificate ----

Certificate Certificate::decode(const uint8_t* data, size_t size) { return Certificate(newContext(data, size)); }

// The accessors reach the shared state through here, so an empty handle throws E_HANDLE instead of
// dereferencing null.
const Certificate::Context& Certificate::ctx() const {
  if (!ctx_) throw Error(E_HANDLE, "No certificate");
  return *ctx_;
}

const Bytes& Certificate::der() const { return ctx().der; }
X509* Certificate::x509() const { return ctx().x509; }
std::string Certificate::serialNumber() const { return serialNumberText(ctx().x509); }
std::string Certificate::subject() const { return nameToString(X509_get_subject_name(ctx().x509)); }
std::string Certificate::issuer() const { return nameToString(X509_get_issuer_name(ctx().x509)); }
KeyKind Certificate::keyKind() const { return ctx().keyKind; }
std::string Certificate::origin() const { return ctx().origin; }

std::string Certificate::tokenKeyUri() const {
  const Context& c = ctx();
  // For an encrypted file keyData holds the key's PEM text, which must not be returned as a URI.
  return c.keyKind == KeyKind::Token ? c.keyData : std::string();
}

std::string Certificate::thumbprint() const {
  const Context& c = ctx();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(c.der.data(), c.der.size(), md, &n, EVP_sha1(), nullptr) != 1) {
    ERR_clear_error();
    throw Error(NTE_FAIL, "Cannot compute the certificate's thumbprint");
  }
  return hex(md, n);
}

namespace {
int64_t toUnix(const ASN1_TIME* t) {
  struct tm tm {};
  // The null test has to come first: ASN1_TIME_to_tm takes a null time to mean the current time. A
  // missing or unreadable date gives 0.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return 0;
  }
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return static_cast<int64_t>(timegm(&tm));
}
}  // namespace

int64_t Certificate::notBefore() const { return toUnix(X509_get0_notBefore(ctx().x509)); }
int64_t Certificate::notAfter() const { return toUnix(X509_get0_notAfter(ctx().x509)); }

void Certificate::unlockKey() const { EVP_PKEY_free(acquirePrivateKey()); }

EVP_PKEY* Certificate::acquirePrivateKey() const {
  const Context& c = ctx();
  switch (c.keyKind) {
    case KeyKind::EncryptedFile:
      return unlockFileKey(c);
    case KeyKind::Token:
      return unlockTokenKey(c);
    case KeyKind::None:
    case KeyKind::Provider:  // Windows only
      break;
  }
  throw Error(NTE_NO_KEY, "The certificate has no private key");
}

namespace {

// Longer chains than this are not built: no real hierarchy comes near it, and a store
// crafted to loop cannot make the walk run on.
constexpr size_t kMaxChainLength = 10;

// Compares subject and issuer names only; the signature is not checked.
bool selfIssued(X509* x) { return (X509_get_extension_flags(x) & EXFLAG_SI) != 0; }

// The issuers of `leaf` among the intermediate stores' certificates, direct issuer first.
std::vector<Certificate> issuerCertificates(const Certificate& leaf) {
  std::vector<Certificate> pool;
  for (StoreLocation location : {StoreLocation::CurrentUser, StoreLocation::LocalMachine}) {
    try {
      Store store = Store::open(kIntermediateStore, location);
      // The copied handles share ownership of their contexts, so they outlive the store.
      // Current-user certificates come first and win when several candidates fit.
      pool.insert(pool.end(), store.certificates().begin(), store.certificates().end());
    } catch (const Error& e) {
      // A missing intermediate store just adds nothing to the pool.
      if (e.code() != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) throw;
    }
  }
  std::vector<Certificate> chain;
  // Starting with the leaf's own thumbprint stops cross-signed certificates from leading the walk
  // back to one already used.
  std::set<std::string> used{leaf.thumbprint()};
  X509* current = leaf.x509();
  while (chain.size() < kMaxChainLength && !selfIssued(current)) {
    const Certificate* issuer = nullptr;
    for (const Certificate& candidate : pool) {
      // Name, key identifier and key usage first, then the signature itself: a certificate
      // that only looks like the issuer is passed over.
      if (used.count(candidate.thumbprint()) != 0 || X509_check_issued(candidate.x509(), current) != X509_V_OK)
        continue;
      // Borrowed from the candidate, so it is not freed here.
      EVP_PKEY* publicKey = X509_get0_pubkey(candidate.x509());
      if (publicKey == nullptr || X509_verify(current, publicKey) != 1) continue;
      issuer = &candidate;
      break;
    }
    // Rejected candidates can leave errors behind, which useForTlsClient would otherwise report as
    // its own.
    ERR_clear_error();
    if (issuer == nullptr) break;
    chain.push_back(*issuer);
    used.insert(issuer->thumbprint());
    current = issuer->x509();
  }
  return chain;
}

}  // namespace

std::vector<Bytes> Certificate::issuerChain() const {
  std::vector<Bytes> out;
  for (const Certificate& c : issuerCertificates(*this)) out.push_back(c.der());
  return out;
}

void Certificate::useForTlsClient(SSL_CTX* ssl) const {
  const Context& c = ctx();
  // Gathered before the key is acquired, so an unreadable store throws before anyone is prompted
  // and while no key reference is held.
  std::vector<Certificate> chain = issuerCertificates(*this);
  // The walk stops at a self-issued certificate, so only the last one can be a root.
  if (!chain.empty() && selfIssued(chain.back().x509())) chain.pop_back();
  EVP_PKEY* key = acquirePrivateKey();
  // The certificate goes in first: OpenSSL checks the key against it, and the chain calls act on
  // the certificate set last.
  bool ok = SSL_CTX_use_certificate(ssl, c.x509) == 1 && SSL_CTX_use_PrivateKey(ssl, key) == 1 &&
            SSL_CTX_clear_chain_certs(ssl) == 1;
  // The context holds its own reference by now, so ours is released whether or not the calls
  // succeeded.
  EVP_PKEY_free(key);
  for (size_t i = 0; ok && i < chain.size(); ++i) ok = SSL_CTX_add1_chain_cert(ssl, chain[i].x509()) == 1;
  if (!ok) {
    std::string why = opensslErrors();
    throw Error(NTE_BAD_KEY, "The certificate cannot be used for TLS: " + why);
  }
}

}  // namespace platform::certstore
