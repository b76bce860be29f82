// Certificate decoding and the texts made from a certificate, fed any bytes: DER, or PEM text
// (as bhcert and the token reader take them). Bytes that are not one certificate must fail
// with CRYPT_E_ASN1_BADTAG; a decoded certificate gives a serial number text of upper-case hex
// octets, names in valid UTF-8, and the same texts again when its own DER is decoded anew.
// The identity fields of Kel.Practices.Pki are read too: they either come out or fail with
// the library's error.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Pki/PkiUtils.h"
#include "platform/certstore/certstore.h"
#include "platform/win/text.h"

namespace cs = platform::certstore;
using Kel::Practices::Pki::PkiUtils;

namespace {

bool upperHexOctets(const std::string& s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool validUtf8(const std::string& s) {
  return s.empty() ||
         MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0) > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cs::Certificate cert;
  try {
    cert = cs::Certificate::decode(data, size);
  } catch (const cs::Error& e) {
    if (e.code() != CRYPT_E_ASN1_BADTAG) abort();
    return 0;
  }
  const std::string serial = cert.serialNumber();
  const std::string subject = cert.subject();
  const std::string issuer = cert.issuer();
  if (serial.empty() || !upperHexOctets(serial)) abort();
  if (!validUtf8(subject) || !validUtf8(issuer)) abort();
  if (cert.thumbprint().size() != 40) abort();
  (void)cert.notBefore();
  (void)cert.notAfter();

  // What the store keeps (the DER) reads back as the same certificate.
  cs::Certificate again = cs::Certificate::decode(cert.der());
  if (again.der() != cert.der() || again.serialNumber() != serial || again.subject() != subject ||
      again.issuer() != issuer)
    abort();

  try {
    Kel::Practices::Pki::CertificateData fields = PkiUtils::GetCertificateData(cert.der());
    if (fields.CerificateSerial != serial || fields.CerificateSubject != subject) abort();
  } catch (const Kel::Practices::Pki::CryptographicException&) {
  }
  return 0;
}
