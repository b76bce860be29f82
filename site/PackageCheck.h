// Checks a received submission package the way the tender site judges it.
//
// A package is valid when all of these hold: the outer archive reads back (headers, Deflate
// data, CRC-32 and sizes); it holds exactly "certificate.cer", "internal.zip" and
// "signatory.sgn" in that order; the certificate is an X.509 certificate with an RSA key;
// the signature is RSASSA-PKCS1-v1_5 over the SHA-1 digest of the exact bytes of
// "internal.zip" under that key; the inner archive reads back and starts with
// FILE{Id}.html, FILE{Id}.xml and FILE{Id}.json; the JSON document is a proposal or an
// abstention; a proposal's attachments appear after the documents, one entry per listed
// attachment by file-name part, in list order, and an abstention has no further entry.
// Optional expectations (the approval's Id, the TLS client certificate) must match too.
//
// Check never throws for a bad package: every finding lands in the report, and `valid`
// is false when any check failed. Only a file that cannot be read is an error (Error).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Kel::Bidhaven::Site {

using Bytes = std::vector<std::uint8_t>;

struct Expectations {
  std::optional<std::string> id;           // the approval's Id the upload was made for
  std::optional<Bytes> clientCertificate;  // DER (or PEM) of the TLS client certificate
};

struct EntryInfo {
  std::string name;
  std::uint64_t size = 0;
};

struct CheckResult {
  std::string name;     // short key, e.g. "signature"
  bool passed = false;
  std::string detail;   // what was found, in words
};

struct Report {
  bool valid = false;
  std::vector<EntryInfo> entries;       // outer archive, in archive order
  std::vector<EntryInfo> innerEntries;  // inner archive, in archive order
  // Signer (empty when the certificate could not be read).
  std::string subject, issuer, serialNumber, notBefore, notAfter;  // times as ISO 8601 UTC
  std::optional<std::string> id;        // Id taken from the inner document names
  std::string kind;                     // "proposal", "abstention" or "" when unknown
  std::string records;                  // the approval's JSON document, as sent
  std::vector<CheckResult> checks;
};

class Error : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

Report Check(const Bytes& package, const Expectations& expect = {});

// Reads a whole file; throws Error naming the file.
Bytes ReadFile(const std::string& path);

// The report as text for people, and as one JSON object for machines.
std::string ToText(const Report& report);
std::string ToJson(const Report& report);

}  // namespace Kel::Bidhaven::Site
