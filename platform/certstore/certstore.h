// Certificate stores of the platform: on Windows the system stores ("My" and friends) at the
// current-user and local-machine locations, through CryptoAPI; on Linux our stand-in for them.
//
// What product code uses (finding certificates, their text forms, whether a key is bound) is
// the same on both; the members typed by the platform's crypto library (OpenSSL's X509 and
// EVP_PKEY on Linux, CryptoAPI's certificate context on Windows) exist only on their own.
//
// The Linux stand-in:
// A store is a folder of certificate files, each with an optional private-key reference: a
// key file that is always encrypted (PKCS#8, unlocked with a passphrase asked through the
// platform's PIN prompt), or a PKCS#11 URI naming a key on a token. The current user's "My"
// store also lists the certificates of the PKCS#11 tokens that are present (as Windows
// propagates smart-card certificates into the personal store). The on-disk format is
// described in platform/README.md.
//
// Certificates are reference-counted handles: a certificate taken from a store stays usable,
// with its key binding, after the store is gone. Failures throw certstore::Error, which
// carries the HRESULT Windows would give for the same failure and a message for people.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#else
#include <openssl/types.h>
#endif

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include "platform/win/wintypes.h"
#endif

namespace platform::certstore {

using Bytes = std::vector<uint8_t>;

class Error : public std::runtime_error {
 public:
  Error(HRESULT code, const std::string& message) : std::runtime_error(message), code_(code) {}
  HRESULT code() const { return code_; }

 private:
  HRESULT code_;
};

enum class StoreLocation { CurrentUser = 1, LocalMachine = 2 };

// The store of intermediate certificate authorities, as Windows keeps "CA": the issuers
// that came with an imported PKCS#12 file, sent along with a TLS client certificate.
inline constexpr char kIntermediateStore[] = "CA";

// Where a certificate's private key lives. On Windows every bound key is the business of the
// cryptographic provider named in the certificate's key properties (software or smart card).
enum class KeyKind { None, EncryptedFile, Token, Provider };

#ifndef _WIN32
// Text forms used wherever certificates are shown or matched.
// Serial number: the octets of the encoded serialNumber INTEGER, most significant first, two
// upper-case hex digits each, no separators; a leading 00 octet of the encoding is kept.
std::string serialNumberText(const X509* cert);
// Distinguished name in CertNameToStr(CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG) form:
// most specific RDN first, ", " between RDNs, " + " inside a multi-valued RDN, Windows'
// short names (CN, OU, O, L, S, C, E, STREET, ...; others as OID.n.n), values quoted with ""
// when they hold special characters or leading/trailing spaces, inner quotes doubled.
std::string nameToString(const X509_NAME* name);
#endif

class Certificate {
 public:
  Certificate() = default;  // no certificate

  // Decodes a certificate from DER (or PEM text). Throws Error(CRYPT_E_ASN1_BADTAG) when the
  // bytes are not a certificate.
  static Certificate decode(const uint8_t* data, size_t size);
  static Certificate decode(const Bytes& bytes) { return decode(bytes.data(), bytes.size()); }

  explicit operator bool() const { return ctx_ != nullptr; }

  // Everything below requires a certificate (throws Error(E_HANDLE) on an empty handle).
  const Bytes& der() const;
#ifdef _WIN32
  // The store's context (or a decoded one); owned by the certificate, valid while any copy of
  // it lives. Its key properties name the provider that signs with it.
  PCCERT_CONTEXT context() const;
#else
  X509* x509() const;  // owned by the certificate; valid while any copy of it lives
#endif
  // The serial's octets as encoded, most significant first, two upper-case hex digits each,
  // no separators; a leading 00 octet of the encoding is kept.
  std::string serialNumber() const;
  // Distinguished names as CertNameToStr(CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG)
  // gives them (on Linux: nameToString).
  std::string subject() const;
  std::string issuer() const;
  std::string thumbprint() const;    // SHA-1 of the DER, upper-case hex (Windows' thumbprint)
  int64_t notBefore() const;         // seconds since 1970-01-01 UTC
  int64_t notAfter() const;

  KeyKind keyKind() const;
  bool hasPrivateKey() const { return keyKind() != KeyKind::None; }
  // Makes the private key ready for signing now, asking for its passphrase or PIN when it
  // wants one (on Windows the key's provider asks), so that a later signature does not ask.
  // Throws Error as acquirePrivateKey (on Windows: the provider's error).
  void unlockKey() const;
#ifndef _WIN32
  // The PKCS#11 URI of a token key; empty for other kinds.
  std::string tokenKeyUri() const;
  // Where the certificate was found: "file" entries of the store or a token's label.
  std::string origin() const;
  // The label of the token that holds the certificate or its key; empty for neither.
  std::string tokenLabel() const;

  // The private key bound to the certificate, unlocked on first use in this process: the
  // passphrase of a key file, or the PIN of a token, is asked with platform::ui::
  // PromptForSecret and wiped right after use; the unlocked key (for a token, its login) is
  // kept for the rest of the process (forgetUnlockedKeys() drops unlocked key files). Token
  // keys sign on the token.
  // Returns a new reference (free with EVP_PKEY_free). Throws Error:
  //   NTE_NO_KEY                           no key bound
  //   HRESULT_FROM_WIN32(ERROR_CANCELLED)  passphrase prompt cancelled or unavailable
  //   HRESULT_FROM_WIN32(ERROR_INVALID_PASSWORD) wrong passphrase
  //   SCARD_W_CANCELLED_BY_USER            PIN prompt cancelled or unavailable
  //   SCARD_W_WRONG_CHV / SCARD_W_CHV_BLOCKED wrong PIN / PIN locked
  //   SCARD_E_NO_SMARTCARD                 the token holding the key is not present
  //   NTE_BAD_KEYSET                       the key is not on the token or file any more
  EVP_PKEY* acquirePrivateKey() const;

  // The certificates that issued this one, as found in the intermediate-certificate stores
  // (kIntermediateStore of the current user, then of the local machine): the direct issuer
  // first, then its issuer, and so on up to a self-issued certificate or the first issuer
  // that is not there. Each is DER. An issuer must name this certificate's issuer, match its
  // authority key identifier and have signed it, so a lookalike name is not enough. Nothing
  // else is judged (validity, revocation): that is the peer's business. Empty when none is
  // found. Throws Error only for an unreadable intermediate store.
  std::vector<Bytes> issuerChain() const;

  // TLS client authentication: sets this certificate, its issuer chain (issuerChain(),
  // without a self-signed root, which the peer must hold anyway) and its private key
  // (acquired as above) on an OpenSSL context, e.g. from libcurl's
  // CURLOPT_SSL_CTX_FUNCTION. A chain set before is replaced, so calling it again is
  // harmless. Keys on tokens keep signing on the token during the handshake. Throws Error
  // as above.
  void useForTlsClient(SSL_CTX* ctx) const;
#endif

  struct Context;  // shared state of all copies

 private:
  explicit Certificate(std::shared_ptr<const Context> ctx) : ctx_(std::move(ctx)) {}
  const Context& ctx() const;
  std::shared_ptr<const Context> ctx_;
  friend class Store;
  friend struct Access;
};

// A store opened read-only: a snapshot of its certificates in enumeration order (the order
// they were added; for the current user's "My", token certificates follow, in token order).
class Store {
 public:
  // Opens an existing store without creating it (CertOpenStore with the open-existing-only
  // and read-only flags). The current user's "My" always exists, as on Windows, even before
  // anything was imported. Throws Error: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a
  // store that does not exist, HRESULT_FROM_WIN32(ERROR_INVALID_NAME) for a name that is not
  // a plain store name, CRYPT_E_FILE_ERROR for a store whose index is unreadable or corrupt.
  // The snapshot is taken under the store's shared lock, so a change made at the same time
  // by another process is seen whole or not at all. A damaged entry (certificate or key file
  // unreadable, corrupt or missing) is left out with a warning naming its file, so that one
  // bad file does not make the whole store unusable.
  static Store open(std::string_view name, StoreLocation location);

  const std::vector<Certificate>& certificates() const { return certs_; }
  // The warnings of the opening, one per entry left out; each also went to the warning sink.
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  std::vector<Certificate> certs_;
  std::vector<std::string> warnings_;
};

#ifndef _WIN32
// Where warnings of the stores go (an entry left out because it is damaged). The default
// writes them to standard error; a host with its own log installs its own sink. An empty
// sink restores the default. The sink may be called from any thread that opens a store.
using WarningSink = std::function<void(const std::string& message)>;
void setWarningSink(WarningSink sink);

// Drops every key unlocked in this process; the next use asks again.
void forgetUnlockedKeys();

// ---- Changing stores (the bhcert tool) ----

// The folder that holds a store.
std::string storePath(std::string_view name, StoreLocation location);

// What to bind to an added certificate.
struct NewKey {
  KeyKind kind = KeyKind::None;
  std::string encryptedPkcs8Pem;  // EncryptedFile: "ENCRYPTED PRIVATE KEY" PEM
  std::string tokenUri;           // Token: pkcs11: URI of the key
};

// Adds a certificate to a store, creating the store (folders 0700, files 0600) when needed.
// A certificate already in the store (same thumbprint) keeps its place and gets the new key
// binding when one is given. Returns the thumbprint. Throws Error.
std::string addCertificate(std::string_view storeName, StoreLocation location, const Bytes& der,
                           const NewKey& key);

// Removes the certificate with this thumbprint and its key file. Returns false when the
// store holds no such certificate. Works on a store whose other entries are damaged.
bool removeCertificate(std::string_view storeName, StoreLocation location, const std::string& thumbprint);

// Thumbprints listed in a store's index, in order, without reading the entries.
std::vector<std::string> storeIndex(std::string_view storeName, StoreLocation location);

// Key derivation of the key files written: PBKDF2-HMAC-SHA256 with this many iterations and
// a random salt of this many bytes.
inline constexpr int kKeyFileIterations = 600000;
inline constexpr int kKeyFileSaltLength = 16;

// Encrypts a private key as PKCS#8 PEM: PBES2 with PBKDF2 (HMAC-SHA256, kKeyFileIterations)
// and AES-256-CBC. An empty passphrase is refused (keys are never stored in the clear):
// Error(E_INVALIDARG).
std::string encryptPrivateKey(EVP_PKEY* key, std::string_view passphrase);

// ---- PKCS#12 files ----

// What a PKCS#12 file (.p12, .pfx) holds, read with its password.
struct Pkcs12Contents {
  Bytes certificate;              // DER
  std::vector<Bytes> issuers;     // DER, as the file carries them
  std::shared_ptr<EVP_PKEY> key;  // null when the file holds no key
};

// Reads a PKCS#12 file's bytes (older files' RC2 and 3DES included). Throws Error:
//   CRYPT_E_ASN1_BADTAG                          not a PKCS#12 file
//   HRESULT_FROM_WIN32(ERROR_INVALID_PASSWORD)   the password is not the file's
//   CRYPT_E_NOT_FOUND                            no certificate that can be read
Pkcs12Contents readPkcs12(const Bytes& file, std::string_view password);

// Adds what readPkcs12 read: the certificate with its key encrypted under `passphrase`
// (encryptPrivateKey: an empty one is refused before anything is written), the issuers to
// kIntermediateStore of the same location. Returns the certificate's thumbprint.
std::string addPkcs12(std::string_view storeName, StoreLocation location, const Pkcs12Contents& contents,
                      std::string_view passphrase);

// Imports a PKCS#12 file into a store through the platform's dialogs: a file dialog, the
// file's password (asked again while it is wrong, kImportPasswordAttempts times in all), then
// a new passphrase for the stored key, twice. Cancelling any of them adds nothing; neither
// secret is kept or written anywhere.
struct ImportResult {
  enum class Outcome { Imported, Cancelled, Failed } outcome = Outcome::Failed;
  std::string thumbprint;  // Imported
  std::string error;       // Failed: why, for people
};
inline constexpr int kImportPasswordAttempts = 3;
ImportResult importPkcs12WithDialogs(std::string_view storeName, StoreLocation location);

// ---- PKCS#11 tokens ----

struct TokenCertificate {
  std::string tokenLabel;
  Certificate certificate;  // with a Token key binding when the token holds its key
};

// Certificates of every token present (through p11-kit-proxy, or BIDHAVEN_PKCS11_MODULE
// when set), in slot order then object order; optionally only the token with this label.
std::vector<TokenCertificate> tokenCertificates(std::string_view tokenLabel = {});

// The text of OpenSSL's error queue for a message; the queue is cleared.
std::string opensslErrors();
#endif

}  // namespace platform::certstore
