/*
 * Plans the inner archive from an approval, streams it into a temporary file while hashing it,
 * signs the hash, and wraps archive, signature and certificate in a second temporary file. The
 * same plan serves the in-memory inner package, and the in-memory outer package is the finished
 * file read back. Control runs strictly forward: name, plan, inner file, digest, signature, outer
 * file, diagnostic copy. A file's recorded size bounds later reads, so it has to be set after
 * writing and before use. Checking is a separate step the caller runs, on bytes in memory or on a
 * package file as it streams.
 */
#include "WebPagePlugin/upload/SubmissionPackage.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "Compression/CompressionUtils.h"
#include "Compression/ZipFormat.h"
#include "WebPagePlugin/drafts/DraftFiles.h"
#include "WebPagePlugin/fileops/FileOps.h"
#include "platform/win/paths.h"
#include "platform/win/text.h"
#include "platform/win/widestring.h"

namespace Kel::Bidhaven::WebPagePlugin {

namespace fs = std::filesystem;
using Compression::CompressionUtils;
using Compression::EntryMap;
using Entities::ApprovalType;

namespace {

// Refuses a null text but lets an empty one through, which then becomes an empty entry. The result
// refers into `text`, so the caller must copy it or keep the record alive.
const std::string& required(const Entities::Text& text, const char* field) {
  if (!text) throw PackageError(std::string("The approval has no ") + field + " text (" + field + " is null).");
  return *text;
}

// The package name as a file name of the diagnostic folder: separators, the drive colon and
// the other characters Windows refuses in a name become "_", so a page's Id cannot place the
// copy anywhere else.
std::string diagnosticFileName(std::string name) {
  for (char& c : name) {
    // The unsigned view matters where char is signed: bytes of 0x80 and above in a UTF-8 name
    // would otherwise be negative, pass the < 0x20 test and be replaced. With it, "a/b:1_7.zip"
    // becomes "a_b_1_7.zip" and accented letters survive.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
        c == '>' || c == '|') {
      c = '_';
    }
  }
  return name;
}

}  // namespace

// Tests each link of the chain to the tender before following it, so a gap is reported by name. Id
// "A1" with tender 42 gives "A1_42.zip"; a null Id gives "_42.zip". Nothing is replaced here; the
// diagnostic copy cleans the name itself.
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
  return approvalInfo.Id.value_or("") + "_" + std::to_string(tender) + ".zip";
}

namespace {

constexpr std::size_t kCopyPiece = std::size_t(1) << 20;

// Reads an attachment in pieces from its own descriptor.
class AttachmentSource final : public Compression::EntrySource {
 public:
  // Takes ownership of `fd`, which the destructor closes. `progress` is borrowed, may be null, and
  // must outlive the source.
  AttachmentSource(std::string path, int fd, Compression::TransferProgress* progress)
      : path_(std::move(path)), fd_(fd), progress_(progress) {}
  ~AttachmentSource() override { fileops::Close(fd_); }
  std::size_t Read(std::uint8_t* buffer, std::size_t n) override {
    fileops::SysError err = 0;
    const std::int64_t got = fileops::ReadSome(fd_, buffer, n, err);
    // A negative count is the failure signal, so it has to be caught before the casts below turn
    // it into a huge unsigned number.
    if (got < 0) throw AttachmentReadError(path_, err);
    if (progress_) progress_->AddRead(static_cast<std::uint64_t>(got));
    return static_cast<std::size_t>(got);
  }

 private:
  std::string path_;
  int fd_;
  Compression::TransferProgress* progress_;
};

// Reads a range of an open file (the inner package inside the outer one).
class FileRangeSource final : public Compression::EntrySource {
 public:
  // Borrows the file, which must outlive the source and already have its size set, since ReadAt
  // returns nothing beyond the recorded size.
  explicit FileRangeSource(const PackageFile& file) : file_(file) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t n) override {
    const std::size_t got = file_.ReadAt(offset_, buffer, n);
    offset_ += got;
    return got;
  }

 private:
  const PackageFile& file_;
  std::uint64_t offset_ = 0;
};

// The texts of the inner package's documents, kept for as long as their entries are read.
struct InnerPlan {
  std::string html, xml, json;
  std::vector<Compression::StreamEntry> entries;
};

// The inner package's entries, every attachment measured and every limit checked that the
// sizes allow, before any attachment is read.
InnerPlan PlanInner(const Entities::ApprovalInfo& approvalInfo,
                    const std::optional<Entities::RecordArray<Entities::AttachementInfo>>& attachments,
                    Compression::TransferProgress* progress = nullptr) {
  InnerPlan plan;
  // With Id "7" the texts are named "FILE7.html", "FILE7.xml" and "FILE7.json".
  const std::string prefix = "FILE" + approvalInfo.Id.value_or("");
  plan.html = required(approvalInfo.Html, "Html");
  plan.xml = required(approvalInfo.Xml, "Xml");
  plan.json = required(approvalInfo.Json, "Json");
  auto text = [](const std::string& t) { return std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()); };
  plan.entries.push_back(Compression::StreamEntry::FromBytes(prefix + ".html", text(plan.html)));
  plan.entries.push_back(Compression::StreamEntry::FromBytes(prefix + ".xml", text(plan.xml)));
  plan.entries.push_back(Compression::StreamEntry::FromBytes(prefix + ".json", text(plan.json)));
  if (!attachments) return plan;

  // The three texts count towards the limit, so 65,532 attachments still fit and one more is
  // refused before any path is looked at.
  const std::uint64_t count = plan.entries.size() + attachments->size();
  if (count > Compression::detail::kMaxEntries) {
    throw Compression::ZipLimitError("too many entries: " + std::to_string(count) +
                                     "; a ZIP archive holds at most 65,535");
  }
  EntryMap names;  // the map's duplicate rule, on names alone
  // The texts' names go in first, so an attachment called "FILE7.html" in the package of Id "7" is
  // refused as a duplicate too.
  for (const auto& e : plan.entries) names.Add(e.name, {});
  for (const std::optional<Entities::AttachementInfo>& attachment : *attachments) {
    // This loop rejects null elements and bad paths for the whole list, which is what lets the
    // measuring loop below dereference both without testing again.
    if (!attachment) throw FileError("An attachment is null.", ERROR_INVALID_PARAMETER);
    CheckAttachmentPath(attachment->Path);
    const std::string& path = *attachment->Path;
    std::string name(platform::fileNamePart(std::string_view(path)));
    if (name.empty()) throw PackageError("The attachment path \"" + path + "\" does not name a file.");
    names.Add(name, {});  // a clash costs no reading
    // The size and the opener are placeholders until the second loop fills them in.
    plan.entries.push_back({std::move(name), 0, {}});
  }
  // Measured only once every name is known to be good.
  std::size_t i = 3;
  for (const std::optional<Entities::AttachementInfo>& attachment : *attachments) {
    // Entries 0 to 2 are the texts, so attachment k sits at entry k + 3. This holds because the
    // loop above added exactly one entry per attachment, in order. The reference stays valid
    // because nothing is appended to the vector here.
    Compression::StreamEntry& entry = plan.entries[i++];
    const std::string path = *attachment->Path;
    const std::int64_t size = AttachmentSize(path);
    if (size < 0) fileops::Close(OpenAttachment(path).fd);  // throws the file system's message
    // A negative size gets this far only if the file could be opened after all. It is then planned
    // as 0 bytes, and the comparison at opening time refuses it if it turns out to have content.
    entry.size = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
    // Path, name and size are captured by value because the opener runs long after this iteration
    // has ended. `progress` stays a plain pointer, so its owner must live until the archive is
    // written.
    entry.open = [path, name = entry.name, size = entry.size, progress]() -> std::unique_ptr<Compression::EntrySource> {
      const OpenedAttachment opened = OpenAttachment(path);
      // The source takes the descriptor before the sizes are compared, so the throw below still
      // closes it.
      auto source = std::make_unique<AttachmentSource>(path, opened.fd, progress);
      if (opened.size != size) {
        throw Compression::ZipSourceError("the content of entry \"" + name + "\" changed while it was being read: " +
                                          std::to_string(size) + " bytes were expected, " +
                                          std::to_string(opened.size) + " were found");
      }
      return source;
    };
  }
  return plan;
}

std::string temporaryFolder() {
  WCHAR buffer[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, reinterpret_cast<LPWSTR>(buffer));
  // GetTempPathW returns 0 on failure and the needed length when the buffer is too short; in both
  // cases the buffer holds no usable path.
  if (n == 0 || n > MAX_PATH) throw FileError("The temporary-files folder cannot be found.", ERROR_PATH_NOT_FOUND);
  return platform::utf16ToUtf8(platform::WideStringView(buffer, n));
}

// When "d:\logs" is a folder, stores the package there under its name.
void writeDiagnosticCopy(const std::string& packageName, const PackageFile& package) {
  fs::path folder = platform::toNativePath(std::string_view(SubmissionPackage::DiagnosticFolder));
  std::error_code ec;
  // The error_code overload makes a missing or unreachable folder a quiet "no copy" instead of an
  // exception that would fail the build.
  if (!fs::is_directory(folder, ec)) return;
  ReplaceFileContent(folder / fileops::PathFromUtf8(diagnosticFileName(packageName)), [&package](int fd) {
    // For an empty package the buffer is empty and the loop does not run. Otherwise the buffer
    // holds at least one byte, so a read always moves `at` forward.
    Bytes buffer(std::min<std::uint64_t>(kCopyPiece, package.Size()));
    for (std::uint64_t at = 0; at < package.Size();) {
      std::size_t n;
      try {
        n = package.ReadAt(at, buffer.data(), buffer.size());
      } catch (const Compression::ZipIoError&) {
        // The callback reports failure through its return value, so the exception from reading the
        // package is turned into an error code here.
        return fileops::IoError();
      }
      if (const fileops::SysError err = fileops::WriteAll(fd, buffer.data(), n); err != 0) return err;
      at += n;
    }
    return 0;
  });
}

using Kel::Practices::Pki::Sha1;

// Passes the progress as a borrowed pointer, so `options` must outlive the write. The finalBytes
// hook is left unset; BuildPackage adds it for the inner archive alone.
Compression::StreamOptions streamOptions(const PackageOptions& options) {
  Compression::StreamOptions o;
  o.threads = options.threads;
  o.stop = options.stop;
  o.progress = options.progress.get();
  return o;
}

}  // namespace

std::unique_ptr<PackageFile> PackageFile::CreateTemporary() {
  const std::string folder = temporaryFolder();
  std::string shown;
  fileops::SysError err = 0;
  const int fd = fileops::CreateUnnamedTemporary(folder, shown, err);
  // The constructor is private, which rules out std::make_unique here. From this point the object
  // owns the descriptor.
  if (fd >= 0) return std::unique_ptr<PackageFile>(new PackageFile(fd, shown));
  throw FileError("Could not create a temporary file in \"" + folder + "\": " + fileops::ReasonOf(err), ERROR_CANTWRITE);
}

PackageFile::~PackageFile() { fileops::Close(fd_); }

std::size_t PackageFile::Read(std::uint64_t offset, std::uint8_t* buffer, std::size_t n) {
  n = ReadAt(offset, buffer, n);
  // Reports the position reached, not an amount to add: reading 500 bytes at offset 1000 reports
  // 1500. When a body is sent again from its start, the figure therefore starts over instead of
  // counting bytes twice.
  if (progress_) progress_->SetSent(offset + n);
  return n;
}

std::size_t PackageFile::ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t n) const {
  // Must come before the subtraction below, which would wrap round for an offset past the end.
  // With size 10, a request for 4 bytes at offset 8 yields 2. Until SetSize is called the size is
  // 0 and nothing can be read.
  if (offset >= size_) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
  Compression::FileOutput(fd_, shown_).ReadBack(offset, {buffer, n});
  return n;
}

Bytes PackageFile::ReadAll() const {
  Bytes bytes(static_cast<std::size_t>(size_));
  Compression::FileOutput(fd_, shown_).ReadBack(0, bytes);
  return bytes;
}

// Runs the same plan as BuildPackage but with default stream options and no progress, so it can't
// be stopped part way.
Bytes SubmissionPackage::CreateInternalZip(
    const Entities::ApprovalInfo& approvalInfo,
    const std::optional<Entities::RecordArray<Entities::AttachementInfo>>& attachments) {
  const InnerPlan plan = PlanInner(approvalInfo, attachments);
  Bytes inner;
  Compression::BytesOutput output(inner);
  Compression::WriteZipStream(plan.entries, output);
  return inner;
}

std::unique_ptr<PackageFile> SubmissionPackage::BuildPackage(const Entities::ApprovalInfo& approvalInfo,
                                                             const Pki::Certificate& certificate,
                                                             const std::optional<Entities::ProposalInfo>& proposalInfo,
                                                             const std::optional<Entities::AbstainInfo>& absainInfo,
                                                             const PackageOptions& options) {
  // Besides forming the name, this call proves that a Proposal carries its `proposalInfo`, which
  // is dereferenced a few lines below without another test.
  const std::string packageName = PackageName(approvalInfo, proposalInfo, absainInfo);
  static const std::optional<Entities::RecordArray<Entities::AttachementInfo>> none;
  const InnerPlan plan = PlanInner(
      approvalInfo, approvalInfo.Type == ApprovalType::Proposal ? proposalInfo->Attachments : none, options.progress.get());

  std::unique_ptr<PackageFile> inner = PackageFile::CreateTemporary();
  Sha1 digest;
  Compression::StreamOptions innerOptions = streamOptions(options);
  // Hashes the inner archive while it is written, which saves reading the file back before
  // signing. The hook refers to `digest`, which is declared earlier and outlives the write.
  innerOptions.finalBytes = [&digest](std::span<const std::uint8_t> bytes) { digest.Update(bytes); };
  Compression::FileOutput innerOutput(inner->Fd(), inner->ShownName());
  // The size must be recorded before the outer archive is planned: it becomes the length of
  // "internal.zip" and the bound for reading it.
  inner->SetSize(Compression::WriteZipStream(plan.entries, innerOutput, innerOptions));

  // The digest is complete only once the writer above has returned, so signing can't move ahead of
  // it.
  const Bytes signature = Pki::PkiUtils::SignDigest(digest.Final(), certificate);
  const Bytes der = certificate.der();
  std::vector<Compression::StreamEntry> entries;
  entries.push_back(Compression::StreamEntry::FromBytes("certificate.cer", der));
  // The opener holds a reference to the `inner` pointer itself, so the inner file may be released
  // only after the outer archive has been written.
  entries.push_back({"internal.zip", inner->Size(), [&inner] { return std::make_unique<FileRangeSource>(*inner); },
                     /*compressed=*/true});
  entries.push_back(Compression::StreamEntry::FromBytes("signatory.sgn", signature));
  std::unique_ptr<PackageFile> outer = PackageFile::CreateTemporary();
  Compression::FileOutput outerOutput(outer->Fd(), outer->ShownName());
  outer->SetSize(Compression::WriteZipStream(entries, outerOutput, streamOptions(options)));
  // Gives the inner file's disk space back before the diagnostic copy needs room of its own.
  inner.reset();

  writeDiagnosticCopy(packageName, *outer);
  // From here on, Read on the returned file reports to the progress as the upload consumes it.
  outer->ReportSentTo(options.progress);
  return outer;
}

Bytes SubmissionPackage::CreateExteranlZip(const Entities::ApprovalInfo& approvalInfo,
                                           const Pki::Certificate& certificate,
                                           const std::optional<Entities::ProposalInfo>& proposalInfo,
                                           const std::optional<Entities::AbstainInfo>& absainInfo) {
  return BuildPackage(approvalInfo, certificate, proposalInfo, absainInfo)->ReadAll();
}

// Needs the whole package in memory, and more for the extracted entries. `files` has to stay a
// named local because the three references point into it.
void SubmissionPackage::ValidateZip(std::span<const std::uint8_t> externalZipBytes) {
  EntryMap files = CompressionUtils::ExtractZip(externalZipBytes);
  const Bytes& inner = files.At("internal.zip");
  const Bytes& signature = files.At("signatory.sgn");
  const Bytes& certificate = files.At("certificate.cer");
  if (!Pki::PkiUtils::Verify(inner, signature, certificate)) throw PackageError(SignatureNotVerified);
}

void SubmissionPackage::ValidatePackage(const PackageFile& package) {
  // The certificate and the signature are small; anything larger is not one of ours.
  constexpr std::uint64_t kSmallEntry = 1 << 20;
  Sha1 digest;
  // Walks the inner archive's structure without inflating, since the signature covers its raw
  // bytes, not the documents inside.
  Compression::ZipWalker inner({/*inflate=*/false, {}});
  std::optional<Bytes> signature, certificate;
  bool haveInner = false;
  // Returns a sink that appends to `into`, so the optional passed in must outlive the walker. The
  // size is checked before reserving, so a large declared size can't force a large allocation. An
  // entry of 0 bytes still leaves the optional set, which counts as present.
  auto keep = [](std::optional<Bytes>& into, const std::string& name, std::uint64_t size) -> Compression::ZipWalker::Sink {
    if (size > kSmallEntry) throw PackageError("The package's \"" + name + "\" is too large to be what it says.");
    into.emplace();
    into->reserve(static_cast<std::size_t>(size));
    return [&into](std::span<const std::uint8_t> b) { into->insert(into->end(), b.begin(), b.end()); };
  };
  Compression::ZipWalker outer({true, [&](const std::string& name, std::uint64_t size) -> Compression::ZipWalker::Sink {
                                  if (name == "internal.zip") {
                                    haveInner = true;
                                    return [&](std::span<const std::uint8_t> b) {
                                      // One pass serves both checks: the bytes that are hashed are
                                      // exactly those whose archive structure is walked.
                                      digest.Update(b);
                                      inner.Feed(b);
                                    };
                                  }
                                  if (name == "signatory.sgn") return keep(signature, name, size);
                                  if (name == "certificate.cer") return keep(certificate, name, size);
                                  // An entry of any other name gets no sink: its content is not
                                  // kept, and its presence alone does not fail the package here.
                                  return {};
                                }});
  Bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyPiece, package.Size())));
  for (std::uint64_t at = 0; at < package.Size();) {
    const std::size_t n = package.ReadAt(at, buffer.data(), buffer.size());
    outer.Feed({buffer.data(), n});
    at += n;
  }
  outer.Finish();
  // Presence is tested before the inner walker is finished, so a package without "internal.zip" is
  // reported as a missing entry and not as a damaged inner archive. The tests for the other two
  // also guard the dereferences in the signature check.
  if (!haveInner) throw Compression::EntryNotFoundError("internal.zip");
  if (!signature) throw Compression::EntryNotFoundError("signatory.sgn");
  if (!certificate) throw Compression::EntryNotFoundError("certificate.cer");
  inner.Finish();
  if (!Pki::PkiUtils::VerifyDigest(digest.Final(), *signature, *certificate)) throw PackageError(SignatureNotVerified);
}

}  // namespace Kel::Bidhaven::WebPagePlugin
