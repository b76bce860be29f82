// The signed submission package: building it from an approval and a certificate, and the
// self-check that every package passes before it is uploaded. No COM here: the upload and the
// benchmarks call these directly.
//
// Inner package: "FILE{Id}.html", "FILE{Id}.xml", "FILE{Id}.json" (the approval's texts as
// UTF-8 without byte-order mark; a null Id gives "FILE.html", ...), then, for a Proposal only,
// each attachment under the file-name part of its Path with the bytes of the file as read now.
// Outer package: "certificate.cer" (the certificate alone, DER), "internal.zip" (the inner
// package byte for byte), "signatory.sgn" (RSASSA-PKCS1-v1_5 over SHA-1 of "internal.zip").
// Both are written by CompressionUtils::CreateZip in that entry order.
//
// Package name "{Id}_{tender}.zip": the tender is ProposalInfo.Tender.Header.Id for a
// Proposal, AbstainInfo.TenderId for any other type. It is formed before anything else and
// names only the diagnostic copy: when the folder "d:\logs" exists (through the drive
// mapping), the outer package is stored there under that name, replacing an older file; a
// copy that cannot be written fails the whole operation. Characters that would make the name
// leave that folder (or that Windows refuses in a file name) are written as "_" there.
//
// Failures throw: PackageError for missing records and texts and for "unable to verify the
// signature"; FileError (DraftFiles.h) for a bad attachment path, an attachment that cannot be
// read (the message names the file) and a diagnostic copy that cannot be written;
// Compression::ZipError for the archives (two entries of one name: DuplicateEntryError; a
// missing entry when validating: EntryNotFoundError; a damaged archive);
// Pki::CryptographicException for signing and for a certificate that cannot be read. All are
// std::exception. Nothing is left half-written on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Entities20/Entities.h"
#include "Pki/PkiUtils.h"

namespace Kel::Bidhaven::WebPagePlugin {

namespace Pki = Kel::Practices::Pki;
using Bytes = std::vector<std::uint8_t>;

class PackageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SubmissionPackage {
 public:
  SubmissionPackage() = delete;

  // The message of a package whose signature does not verify.
  static constexpr const char* SignatureNotVerified = "unable to verify the signature";

  // The inner package. `attachments` are packed in order; none when null or empty.
  static Bytes CreateInternalZip(const Entities::ApprovalInfo& approvalInfo,
                                 const std::optional<std::vector<Entities::AttachementInfo>>& attachments);

  // The outer package, signed with the certificate's private key. `proposalInfo` is the
  // ProposalInfo read from approvalInfo.Json for a Proposal, `absainInfo` the AbstainInfo read
  // from it for any other type; the other one is ignored.
  static Bytes CreateExteranlZip(const Entities::ApprovalInfo& approvalInfo, const Pki::Certificate& certificate,
                                 const std::optional<Entities::ProposalInfo>& proposalInfo,
                                 const std::optional<Entities::AbstainInfo>& absainInfo);

  // Reads the outer package back and verifies "signatory.sgn" over "internal.zip" with the key
  // of "certificate.cer". Returns normally when the package proves itself.
  static void ValidateZip(std::span<const std::uint8_t> externalZipBytes);

  // "{Id}_{tender}.zip" as above (the Id unchanged, null as empty).
  static std::string PackageName(const Entities::ApprovalInfo& approvalInfo,
                                 const std::optional<Entities::ProposalInfo>& proposalInfo,
                                 const std::optional<Entities::AbstainInfo>& absainInfo);

  // The folder of the diagnostic copy, as Windows names it.
  static constexpr const char* DiagnosticFolder = "d:\\logs";
};

}  // namespace Kel::Bidhaven::WebPagePlugin
