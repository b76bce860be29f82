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
// Attachment entry names are compared the way the package writes them: in the ANSI code page
// (the machine's, GetACP; BIDHAVEN_ACP sets it), where a character the code page lacks was
// replaced, so a listed "Offer – מחיר.pdf" matches the entry "Offer – ????.pdf" under 1252.
// A name that arrived exactly as listed (a UTF-8 name) matches too. The report names the
// code page it assumed.
//
// Hostile packages: internal.zip is unpacked only once the structure, the signature and the
// signer (the TLS client certificate, when expected) hold, and everything unpacked, outer and
// inner archive together, stays within a budget (by default 4 times the package's size, at
// most 2 GiB); an archive that would pass it is refused before it is inflated.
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
  std::optional<std::uint64_t> unpackBudget{};  // bytes; DefaultUnpackBudget when not given
};

// 4 times the package's size, at most 2 GiB.
std::uint64_t DefaultUnpackBudget(std::uint64_t packageSize);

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
  std::uint32_t codePage = 0;           // the ANSI code page entry names were taken to be in
  std::uint64_t unpackBudget = 0;       // bytes that unpacking was allowed
  std::uint64_t unpacked = 0;           // bytes unpacked (outer and inner archive)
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
