// Kel.Practices.Pki: certificate services of the helper component — picking a certificate
// from a store, finding it again by serial number, signing with its private key, verifying
// such a signature and reading identity fields.
//
// Signatures are RSASSA-PKCS1-v1_5 over the SHA-1 digest of the data, as long as the key's
// modulus, with no envelope. Every function is stateless and opens and closes its own store.
// Failures throw CryptographicException (a std::runtime_error carrying the platform's
// HRESULT); "none" results are empty optionals.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/certstore/certstore.h"

namespace Kel::Practices::Pki {

using Bytes = std::vector<uint8_t>;
using Certificate = platform::certstore::Certificate;
using CertificateStore = platform::certstore::Store;
using StoreLocation = platform::certstore::StoreLocation;
using CryptographicException = platform::certstore::Error;

// Certificate authorities the library recognises.
enum class CertificateIssuer : int { UnKnown = -1, Comsign = 0 };

// Identity fields read from a certificate (GetCertificateData).
struct CertificateData {
  std::string OU;  // text after the subject's first "OU=" up to the next comma
  std::string CN;  // text after the subject's first "CN=" up to the next comma
  CertificateIssuer Issuer = CertificateIssuer::UnKnown;
  std::string CerificateSerial;   // serial number text
  std::string CerificateSubject;  // the whole subject as distinguished-name text
};

// SHA-1 (FIPS 180) over data that streams past, for SignDigest and VerifyDigest; the
// platform's crypto library does the work. Throws std::bad_alloc when it cannot start one.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void Update(std::span<const uint8_t> bytes);
  Bytes Final();  // 20 bytes; once

 private:
  struct State;
  State* state_;
};

class PkiUtils {
 public:
  PkiUtils() = delete;

  using Selector = std::function<std::optional<Certificate>(const CertificateStore&)>;

  // Opens the store read-only (an existing store only), runs select on it and closes it,
  // also when select throws. The result stays usable, with its key, after the store closes.
  static std::optional<Certificate> GetCertificate(const std::string& storeName, StoreLocation location,
                                                   const Selector& select);

  // The platform's certificate selection dialog over every certificate of the store
  // ("Select Certificate", "Choose a Certificate below."); none when the user cancels.
  static std::optional<Certificate> PropmptForCertificate(const std::string& storeName, StoreLocation location);

  // The first certificate, in enumeration order, whose serial number text equals the given
  // text in upper case, or that text without hyphens. Spaces are not removed.
  static std::optional<Certificate> FindCertificate(const std::string& serialNumber, const std::string& storeName,
                                                    StoreLocation location);

  static Bytes Sign(const Bytes& data, const Certificate& certificate);
  // FindCertificate followed by Sign; a serial number that matches nothing is an error.
  static Bytes Sign(const Bytes& data, const std::string& serialNumber, const std::string& storeName,
                    StoreLocation location);

  // Sign and Verify of data hashed elsewhere, as it streams past: `sha1` is the data's SHA-1
  // digest (20 bytes). The signatures are those of Sign and Verify over the data itself.
  static Bytes SignDigest(std::span<const uint8_t> sha1, const Certificate& certificate);
  static bool VerifyDigest(std::span<const uint8_t> sha1, const Bytes& signature, const Bytes& certificate);

  // True when the signature is valid for the data under the certificate's public key. The
  // validity period, chain, key usage and revocation are not judged.
  static bool Verify(const Bytes& data, const Bytes& signature, const Certificate& certificate);
  // The same with the certificate given as DER (PEM text is accepted as well).
  static bool Verify(const Bytes& data, const Bytes& signature, const Bytes& certificate);

  static CertificateData GetCertificateData(const Bytes& certificate);
  // Comsign when the issuer name holds "comsign" in any letter case, else UnKnown.
  static CertificateIssuer GetCertificateIssuer(const std::string& issuerName);
};

}  // namespace Kel::Practices::Pki
