// The signed submission package: building it from an approval and a certificate, and the
// self-check that every package passes before it is uploaded. No COM here: the upload and the
// benchmarks call these directly.
//
// Inner package: "FILE{Id}.html", "FILE{Id}.xml", "FILE{Id}.json" (the approval's texts as
// UTF-8 without byte-order mark; a null Id gives "FILE.html", ...), then, for a Proposal only,
// each attachment under the file-name part of its Path with the bytes of the file as read now.
// Outer package: "certificate.cer" (the certificate alone, DER), "internal.zip" (the inner
// package byte for byte), "signatory.sgn" (RSASSA-PKCS1-v1_5 over SHA-1 of "internal.zip").
// Both are written by the ZIP utility's streaming writer in that entry order.
//
// BuildPackage is the upload's path: the inner package goes to a temporary file no name keeps
// (in the temporary-files folder: on Linux unlinked, mode 0600; on Windows deleted on close)
// as the attachments are read in pieces and compressed on every core, its SHA-1 is taken as its bytes become final, the digest is
// signed, and the outer package goes to a second such file, "internal.zip" copied into it as
// stored Deflate blocks. Nothing of the package is held in memory whole, and nothing is left
// on disk after a failure, a stop or a crash. The attachments are measured first: a package
// that breaks the ZIP limits (65,535 entries, 4 GiB) fails before any file is read where the
// sizes tell. An attachment whose size changes while it is read fails the package
// (Compression::ZipSourceError); a full disk fails it with Compression::ZipIoError.
// CreateInternalZip and CreateExteranlZip give the same bytes in memory.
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
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Compression/ZipStream.h"
#include "Entities20/Entities.h"
#include "Pki/PkiUtils.h"
#include "WebPagePlugin/upload/WebClientEx.h"

namespace Kel::Bidhaven::WebPagePlugin {

namespace Pki = Kel::Practices::Pki;
using Bytes = std::vector<std::uint8_t>;

class PackageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A package on disk: a temporary file gone when this object is and with the process.
// It is also the upload's request body; reading it reports the bytes sent to the progress.
class PackageFile final : public RequestBody {
 public:
  // A new empty file in the temporary-files folder; FileError when it cannot be made.
  static std::unique_ptr<PackageFile> CreateTemporary();
  ~PackageFile() override;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  int Fd() const { return fd_; }
  // Where the file was made, for messages.
  const std::string& ShownName() const { return shown_; }
  void SetSize(std::uint64_t size) { size_ = size; }
  std::uint64_t Size() const override { return size_; }
  // As the request body: what is read counts as sent.
  std::size_t Read(std::uint64_t offset, std::uint8_t* buffer, std::size_t n) override;
  // For checking and copying: nothing is counted.
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t n) const;
  Bytes ReadAll() const;
  void ReportSentTo(std::shared_ptr<Compression::TransferProgress> progress) { progress_ = std::move(progress); }

 private:
  PackageFile(int fd, std::string shown) : fd_(fd), shown_(std::move(shown)) {}
  int fd_;
  std::string shown_;
  std::uint64_t size_ = 0;
  std::shared_ptr<Compression::TransferProgress> progress_;
};

struct PackageOptions {
  // Stops the build between pieces (Compression::ZipStoppedError); its files are removed.
  std::stop_token stop;
  // Counts bytes read, written and (by the returned file) sent; null for none.
  std::shared_ptr<Compression::TransferProgress> progress;
  unsigned threads = 0;  // compressing threads; 0: one per core
};

class SubmissionPackage {
 public:
  SubmissionPackage() = delete;

  // The message of a package whose signature does not verify.
  static constexpr const char* SignatureNotVerified = "unable to verify the signature";

  // The inner package. `attachments` (ProposalInfo.Attachments) are packed in order; none when
  // null or empty. A null element fails like a null Path.
  static Bytes CreateInternalZip(const Entities::ApprovalInfo& approvalInfo,
                                 const std::optional<Entities::RecordArray<Entities::AttachementInfo>>& attachments);

  // The outer package, signed with the certificate's private key. `proposalInfo` is the
  // ProposalInfo read from approvalInfo.Json for a Proposal, `absainInfo` the AbstainInfo read
  // from it for any other type; the other one is ignored.
  static Bytes CreateExteranlZip(const Entities::ApprovalInfo& approvalInfo, const Pki::Certificate& certificate,
                                 const std::optional<Entities::ProposalInfo>& proposalInfo,
                                 const std::optional<Entities::AbstainInfo>& absainInfo);

  // The outer package as a file, built as described above: what UploadApproval sends.
  static std::unique_ptr<PackageFile> BuildPackage(const Entities::ApprovalInfo& approvalInfo,
                                                   const Pki::Certificate& certificate,
                                                   const std::optional<Entities::ProposalInfo>& proposalInfo,
                                                   const std::optional<Entities::AbstainInfo>& absainInfo,
                                                   const PackageOptions& options = {});

  // ValidateZip of a package file, as it streams past: the outer archive is read and every
  // entry inflated and checked piece by piece, the inner archive's structure is checked as
  // "internal.zip" streams out of it (its entries are not inflated), and the signature is
  // verified over the SHA-1 of those bytes. The same failures as ValidateZip.
  static void ValidatePackage(const PackageFile& package);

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
