/*
 * Looks certificates up in a store and reads their identity fields, and turns calls that name a
 * certificate by serial number or by encoded bytes into calls on a certificate object. Store
 * access goes through GetCertificate, which opens the store, runs the caller's selector and closes
 * the store again. FindCertificate supplies a selector that compares serial numbers, and Sign by
 * serial number builds on it. Verify and GetCertificateData decode the bytes they are given and
 * open no store.
 */
#include "Pki/PkiUtils.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace Kel::Practices::Pki {
namespace {

const char kMissingInformation[] = "Invalid Certificate - issuer or subject, missing information";

std::string toUpper(std::string s) {
  // Taking the character as unsigned char matters: std::toupper is undefined for negative values,
  // which a plain char above 127 can have.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string toLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Text after the first occurrence of tag up to the next comma (or the end), as found.
bool fieldAfter(const std::string& name, const std::string& tag, std::string& out) {
  // In "OU=Sales, CN=Test" the tag "OU=" matches at 0, so the text runs from 3 to the comma at 8
  // and gives "Sales". Without a match, out is left alone.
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

std::optional<Certificate> PkiUtils::FindCertificate(const std::string& serialNumber, const std::string& storeName,
                                                     StoreLocation location) {
  const std::string upper = toUpper(serialNumber);
  std::string noHyphens;
  std::copy_if(upper.begin(), upper.end(), std::back_inserter(noHyphens), [](char c) { return c != '-'; });
  return GetCertificate(storeName, location, [&](const CertificateStore& store) -> std::optional<Certificate> {
    for (const Certificate& c : store.certificates()) {
      std::string serial = toUpper(c.serialNumber());
      // Given "ab-12", upper is "AB-12" and noHyphens "AB12", so a stored "ab12" matches the
      // second. Hyphens in the stored serial are kept.
      if (serial == upper || serial == noHyphens) return c;
    }
    return std::nullopt;
  });
}

Bytes PkiUtils::Sign(const Bytes& data, const std::string& serialNumber, const std::string& storeName,
                     StoreLocation location) {
  std::optional<Certificate> cert = FindCertificate(serialNumber, storeName, location);
  if (!cert)
    throw CryptographicException(CRYPT_E_NOT_FOUND,
                                 "No certificate with the serial number " + serialNumber + " in the store");
  return Sign(data, *cert);
}

bool PkiUtils::Verify(const Bytes& data, const Bytes& signature, const Bytes& certificate) {
  return Verify(data, signature, Certificate::decode(certificate));
}

CertificateData PkiUtils::GetCertificateData(const Bytes& certificate) {
  Certificate cert = Certificate::decode(certificate);  // the decoder's error for non-certificates
  // Any failure from here on, including the exception thrown inside the block, leaves as E_FAIL
  // with the same message. Decoding stays outside so that its own error reaches the caller.
  try {
    CertificateData d;
    d.CerificateSubject = cert.subject();
    if (!fieldAfter(d.CerificateSubject, "OU=", d.OU) || !fieldAfter(d.CerificateSubject, "CN=", d.CN))
      throw CryptographicException(E_FAIL, kMissingInformation);
    // An issuer that is not recognised gives UnKnown and is not an error.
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
