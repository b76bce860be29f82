/*
 * Builds the signed submission zip in memory and checks it. CreateExteranlZip drives the build: it
 * forms the package name, gathers the attachments, has CreateInternalZip pack them with the
 * approval's texts, signs those bytes and wraps the zip, signature and certificate in an outer
 * zip. ValidateZip takes such an outer zip apart and verifies the signature again. The methods
 * share no state, so each works from its arguments alone.
 */
#include "WebPagePlugin/SubmissionPackage.h"

#include <sys/stat.h>

#include <filesystem>

#include "Compression/CompressionUtils.h"
#include "WebPagePlugin/DraftFiles.h"
#include "platform/win/paths.h"

namespace Kel::Bidhaven::WebPagePlugin {

namespace fs = std::filesystem;
using Compression::CompressionUtils;
using Compression::EntryMap;
using Entities::ApprovalType;

namespace {

// Only null is refused; an empty text passes. The returned reference points into the argument, so
// it lives no longer than the approval does.
const std::string& required(const Entities::Text& text, const char* field) {
  if (!text) throw PackageError(std::string("The approval has no ") + field + " text (" + field + " is null).");
  return *text;
}

// The package name as a file name of the diagnostic folder: separators, the drive colon and
// the other characters Windows refuses in a name become "_", so a page's Id cannot place the
// copy anywhere else.
std::string diagnosticFileName(std::string name) {
  for (char& c : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as below 0x20;
    // the cast keeps them in the name.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
        c == '>' || c == '|') {
      c = '_';
    }
  }
  return name;
}

// When "d:\logs" is a folder, stores the package there under its name.
void writeDiagnosticCopy(const std::string& packageName, const Bytes& package) {
  fs::path folder = platform::toNativePath(std::string_view(SubmissionPackage::DiagnosticFolder));
  struct stat st {};
  // A missing folder, or a plain file of that name, means no copy is wanted and is not an error.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  ReplaceFileContent(folder / diagnosticFileName(packageName), package);
}

}  // namespace

// Type alone decides which record is read, and each optional on the way to the tender number is
// tested before it is dereferenced.
std::string SubmissionPackage::PackageName(const Entities::ApprovalInfo& approvalInfo,
                                           const std::optional<Entities::ProposalInfo>& proposalInfo,
                                           const std::optional<Entities::AbstainInfo>& absainInfo) {
  std::int32_t tender;
  if (approvalInfo.Type == ApprovalType::Proposal) {
    if (!proposalInfo) throw PackageError("The approval of a proposal carries no proposal.");
    if (!proposalInfo->Tender) throw PackageError("The proposal has no tender (Tender is null).");
    if (!proposalInfo->Tender->Header) throw PackageError("The proposal's tender has no header (Tender.Header is null).");
    tender = proposalInfo->Tender->Header->Id;
  } else {
    if (!absainInfo) throw PackageError("The approval of an abstention carries no abstention.");
    tender = absainInfo->TenderId;
  }
  // Id "A7" with tender 42 gives "A7_42.zip"; a null Id gives "_42.zip".
  return approvalInfo.Id.value_or("") + "_" + std::to_string(tender) + ".zip";
}

Bytes SubmissionPackage::CreateInternalZip(const Entities::ApprovalInfo& approvalInfo,
                                           const std::optional<std::vector<Entities::AttachementInfo>>& attachments) {
  const std::string prefix = "FILE" + approvalInfo.Id.value_or("");
  EntryMap files;
  files.Add(prefix + ".html", Compression::ToBytes(required(approvalInfo.Html, "Html")));
  files.Add(prefix + ".xml", Compression::ToBytes(required(approvalInfo.Xml, "Xml")));
  files.Add(prefix + ".json", Compression::ToBytes(required(approvalInfo.Json, "Json")));
  if (attachments) {
    for (const Entities::AttachementInfo& attachment : *attachments) {
      // The next line dereferences Path without a test of its own, so this check has to stay ahead
      // of it.
      CheckAttachmentPath(attachment.Path);
      const std::string& path = *attachment.Path;
      // Just the last path component names the entry, so "offer.pdf" from two different folders
      // clashes and throws below. An attachment named like one of the three texts, such as
      // "FILE7.xml" for Id 7, clashes too.
      std::string name(platform::fileNamePart(std::string_view(path)));
      if (name.empty()) throw PackageError("The attachment path \"" + path + "\" does not name a file.");
      // The name is checked before the file is read, so a clash costs no reading.
      if (files.Contains(name)) throw Compression::DuplicateEntryError(name);
      files.Add(std::move(name), ReadAttachment(path));
    }
  }
  return CompressionUtils::CreateZip(files);
}

Bytes SubmissionPackage::CreateExteranlZip(const Entities::ApprovalInfo& approvalInfo,
                                           const Pki::Certificate& certificate,
                                           const std::optional<Entities::ProposalInfo>& proposalInfo,
                                           const std::optional<Entities::AbstainInfo>& absainInfo) {
  // Forming the name first also proves that the record matching Type is present; the dereference
  // of proposalInfo below relies on that.
  const std::string packageName = PackageName(approvalInfo, proposalInfo, absainInfo);
  // A null element of the attachment list names no file: the package cannot be made from it.
  std::optional<std::vector<Entities::AttachementInfo>> attachments;
  // For an abstention or a null list, attachments stays null and the inner zip holds the three
  // texts alone.
  if (approvalInfo.Type == ApprovalType::Proposal && proposalInfo->Attachments) {
    attachments.emplace();
    for (const auto& attachment : *proposalInfo->Attachments) {
      if (!attachment) throw PackageError("An attachment of the proposal is null.");
      attachments->push_back(*attachment);
    }
  }
  Bytes inner = CreateInternalZip(approvalInfo, attachments);
  // Signs the finished zip bytes, so it must run before inner is moved into the map below. Zipping
  // the same content again instead of storing these bytes could break the signature.
  Bytes signature = Pki::PkiUtils::Sign(inner, certificate);

  EntryMap files;
  // ValidateZip looks the entries up by these exact names, so the two methods must change
  // together.
  files.Add("certificate.cer", certificate.der());
  files.Add("internal.zip", std::move(inner));
  files.Add("signatory.sgn", std::move(signature));
  Bytes outer = CompressionUtils::CreateZip(files);

  // Runs once the package is complete but before it is returned, so an exception here costs the
  // caller the package.
  writeDiagnosticCopy(packageName, outer);
  return outer;
}

void SubmissionPackage::ValidateZip(std::span<const std::uint8_t> externalZipBytes) {
  EntryMap files = CompressionUtils::ExtractZip(externalZipBytes);
  // These references point into files, which must stay alive and unchanged until Verify returns.
  // The key comes from the package's own certificate, so success shows that the three entries fit
  // together.
  const Bytes& inner = files.At("internal.zip");
  const Bytes& signature = files.At("signatory.sgn");
  const Bytes& certificate = files.At("certificate.cer");
  if (!Pki::PkiUtils::Verify(inner, signature, certificate)) throw PackageError(SignatureNotVerified);
}

}  // namespace Kel::Bidhaven::WebPagePlugin
