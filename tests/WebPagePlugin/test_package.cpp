// The signed submission package, built from records and a certificate of the user's store,
// read back by our own reader and by independent tools (unzip, Python's zipfile, openssl).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stop_token>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Compression/CompressionUtils.h"
#include "WebPagePlugin/drafts/DraftFiles.h"
#include "WebPagePlugin/upload/SubmissionPackage.h"
#include "dialog_script.h"
#include "test_support.h"
#include "testcerts.h"
#include "platform/win/locations.h"
#include "zip_test_util.h"

using namespace Kel::Bidhaven;
using namespace Kel::Bidhaven::WebPagePlugin;
using Compression::CompressionUtils;
using Compression::EntryMap;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace cs = platform::certstore;
namespace fs = std::filesystem;

namespace {

constexpr auto kUser = cs::StoreLocation::CurrentUser;
// Encrypts the keys in addCertificate and is also the scripted answer in SetUp; signing works only
// while the two agree.
constexpr const char* kPassphrase = "store passphrase";

// EntryMap keeps the order of the entries rather than sorting them, so ElementsAre on this list
// checks the order in the archive as well as the names.
std::vector<std::string> names(const EntryMap& m) {
  std::vector<std::string> out;
  for (const auto& [name, content] : m) out.push_back(name);
  return out;
}

// An empty line gives an empty list. A name that itself holds '|' would fall apart here, so a
// package with such a name cannot be checked through checkWithTools.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  for (std::string part; std::getline(ss, part, '|');) out.push_back(part);
  return out;
}

// What the independent tools make of an outer package.
struct ToolView {
  std::vector<std::string> outer;  // entry names as Python's zipfile lists them (central directory)
  std::vector<std::string> inner;
  bool signatureVerified = false;  // openssl dgst -sha1 -verify over internal.zip
  std::string log;
};

// Prints two lines, the tag outer or inner followed by the entry names, all joined with '|', and
// leaves the three outer entries as files for openssl. testzip reads every entry and checks its
// CRC; a failed assert ends the script with a non-zero status, which checkWithTools reports.
const char* kPythonSplit = R"PY(
import os, sys, zipfile
out = sys.argv[2]
outer = zipfile.ZipFile(sys.argv[1])
assert outer.testzip() is None
print('|'.join(['outer'] + outer.namelist()))
for n in ['certificate.cer', 'internal.zip', 'signatory.sgn']:
    open(os.path.join(out, n), 'wb').write(outer.read(n))
inner = zipfile.ZipFile(os.path.join(out, 'internal.zip'))
assert inner.testzip() is None
print('|'.join(['inner'] + inner.namelist()))
)PY";

// Unpacks the package without our reader: unzip tests both archives, Python lists the names and
// splits the outer one into files, and openssl checks the signature with the key taken from the
// packed certificate. The Python step must come before the later ones, which use the files it
// writes.
ToolView checkWithTools(const Bytes& outer) {
  ToolView v;
  fs::path dir = testsupport::freshDir("tools");
  fs::path zip = dir / "outer.zip";
  testsupport::writeFile(zip, std::string(outer.begin(), outer.end()));
  testsupport::writeFile(dir / "split.py", kPythonSplit);
  auto q = [](const fs::path& p) { return ziptest::Quote(p); };

  auto t = testsupport::run("unzip -t " + q(zip));
  EXPECT_EQ(t.status, 0) << t.output;
  auto py = testsupport::run("python3 " + q(dir / "split.py") + " " + q(zip) + " " + q(dir), false);
  EXPECT_EQ(py.status, 0) << py.output;
  std::istringstream lines(py.output);
  for (std::string line; std::getline(lines, line);) {
    auto f = split(line);
    // A blank line splits into nothing, and f[0] below needs at least the tag.
    if (f.empty()) continue;
    std::vector<std::string> rest(f.begin() + 1, f.end());
    (f[0] == "outer" ? v.outer : v.inner) = rest;
  }
  auto ti = testsupport::run("unzip -t " + q(dir / "internal.zip"));
  EXPECT_EQ(ti.status, 0) << ti.output;

  auto key = testsupport::run("openssl x509 -inform DER -in " + q(dir / "certificate.cer") + " -pubkey -noout > " +
                              q(dir / "pub.pem"));
  EXPECT_EQ(key.status, 0) << key.output;
  auto dgst = testsupport::run("openssl dgst -sha1 -verify " + q(dir / "pub.pem") + " -signature " +
                               q(dir / "signatory.sgn") + " " + q(dir / "internal.zip"));
  // Returned rather than expected, because some tests pass in a package whose signature must not
  // verify.
  v.signatureVerified = dgst.status == 0 && dgst.output.find("Verified OK") != std::string::npos;
  v.log = dgst.output;
  return v;
}

// A package's bytes as the file BuildPackage would have made.
std::unique_ptr<PackageFile> fileOf(const Bytes& bytes) {
  auto file = PackageFile::CreateTemporary();
  // The bytes go straight to the descriptor, past the PackageFile object, so the size has to be
  // set by hand afterwards.
  EXPECT_EQ(::pwrite(file->Fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  file->SetSize(bytes.size());
  return file;
}

// Both self-checks: in memory, and streamed from the file.
struct Validator {
  const char* name;
  std::function<void(const Bytes&)> validate;
};
// Tests that must hold for both checks loop over this table; the name tells in a failure which of
// the two it was.
const Validator kValidators[] = {
    {"ValidateZip", [](const Bytes& b) { SubmissionPackage::ValidateZip(b); }},
    {"ValidatePackage", [](const Bytes& b) { SubmissionPackage::ValidatePackage(*fileOf(b)); }},
};

// Gives each test its own key store, a C: drive for attachments, a D: drive whose logs folder
// receives the diagnostic copy, and an RSA certificate to sign with. Tests change these folders
// and the drive mapping freely, since SetUp makes them anew.
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testcerts::useOwnSoftHsm(testsupport::freshDir("softhsm"));
    drive_c_ = testsupport::freshDir("drive-c");
    drive_d_ = testsupport::freshDir("drive-d");
    // Maps drive letters to Linux folders, as in "c=/x;d=/y": the path C:\Offers\price.pdf then
    // means /x/Offers/price.pdf.
    setenv("BIDHAVEN_DRIVES", ("c=" + drive_c_.string() + ";d=" + drive_d_.string()).c_str(), 1);
    logs_ = drive_d_ / "logs";
    // The folder has to exist already: building a package does not create it and makes no copy
    // without it.
    fs::create_directories(logs_);
    certificate_ = addCertificate("Signer", "1234", testcerts::rsaKey());
    dialogscript::secrets({kPassphrase});
  }

  // A certificate with an encrypted key in the user's personal store.
  Pki::Certificate addCertificate(const std::string& cn, const std::string& serial, testcerts::Key key) {
    Bytes der = testcerts::simpleCert(cn, serial, key);
    cs::NewKey k{cs::KeyKind::EncryptedFile, cs::encryptPrivateKey(key.get(), kPassphrase), {}};
    cs::addCertificate("My", kUser, der, k);
    // Looked up again by its serial number, so the tests sign with the certificate as the store
    // returns it, tied to its key.
    auto found = Pki::PkiUtils::FindCertificate(serial, "My", kUser);
    EXPECT_TRUE(found.has_value());
    return *found;
  }

  // A file on the mapped C: drive; returns its Windows path.
  std::string attachment(const std::string& windowsFolder, const std::string& name, const std::string& content) {
    // windowsFolder must be a single folder name: it is used as a Linux folder here and between
    // backslashes in the returned path.
    fs::path folder = drive_c_ / windowsFolder;
    fs::create_directories(folder);
    testsupport::writeFile(folder / name, content);
    return "C:\\" + windowsFolder + "\\" + name;
  }

  // id may be null. The three texts are all set, because a null Html or Json fails the package;
  // tests clear them one by one.
  static Entities::ApprovalInfo approval(Entities::Text id, Entities::ApprovalType type) {
    Entities::ApprovalInfo a;
    a.Id = std::move(id);
    a.Html = "<p>Offer \xD7\x9E\xD7\x9B\xD7\xA8\xD7\x96</p>";  // Hebrew text, UTF-8
    a.Xml = "<offer/>";
    a.Json = "{\"Tender\":{\"Header\":{\"Id\":4021}}}";
    a.Type = type;
    return a;
  }

  static Entities::ProposalInfo proposal(int32_t tender, std::vector<std::string> paths) {
    Entities::ProposalInfo p;
    p.Tender = Entities::Tender{};
    p.Tender->Header = Entities::TenderHeader{};
    p.Tender->Header->Id = tender;
    // Without paths Attachments stays null, which is not the same as an empty list; tests that
    // need the empty list make it themselves.
    if (!paths.empty()) {
      p.Attachments.emplace();
      for (auto& path : paths) p.Attachments->push_back(Entities::AttachementInfo{path, 1});
    }
    return p;
  }

  // The order of a directory_iterator is unspecified, so compare this list in order only when one
  // name at most is expected.
  static std::vector<std::string> listFolder(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    return out;
  }
  std::vector<std::string> logFiles() const { return listFolder(logs_); }

  fs::path drive_c_, drive_d_, logs_;
  Pki::Certificate certificate_;
};

// Approval 17, a proposal for tender 4021 with two attachments.
TEST_F(PackageTest, WorkedExampleGivesBothArchivesInOrderAndTheNamedCopy) {
  std::string price = attachment("Offers", "price.pdf", "%PDF price list");
  std::string terms = attachment("Offers", "terms.docx", std::string(70000, 't'));
  auto a = approval("17", Entities::ApprovalType::Proposal);
  auto p = proposal(4021, {price, terms});

  // Id, underscore, tender id: "17" and 4021 give 17_4021.zip, which is also the name of the copy
  // in the logs folder.
  EXPECT_EQ(SubmissionPackage::PackageName(a, p, std::nullopt), "17_4021.zip");
  Bytes outer = SubmissionPackage::CreateExteranlZip(a, certificate_, p, std::nullopt);
  EXPECT_NO_THROW(SubmissionPackage::ValidateZip(outer));

  EntryMap o = CompressionUtils::ExtractZip(outer);
  EXPECT_THAT(names(o), ElementsAre("certificate.cer", "internal.zip", "signatory.sgn"));
  EXPECT_EQ(o.At("certificate.cer"), certificate_.der());
  // An RSA signature is as long as the key's modulus: 256 bytes for 2048 bits.
  EXPECT_EQ(o.At("signatory.sgn").size(), 256u);
  EntryMap i = CompressionUtils::ExtractZip(o.At("internal.zip"));
  // The three documents come first, named after the approval's Id, then the attachments in the
  // order of the proposal.
  EXPECT_THAT(names(i), ElementsAre("FILE17.html", "FILE17.xml", "FILE17.json", "price.pdf", "terms.docx"));
  EXPECT_EQ(i.At("FILE17.html"), Compression::ToBytes(*a.Html));
  EXPECT_EQ(i.At("FILE17.json"), Compression::ToBytes(*a.Json));
  EXPECT_EQ(i.At("terms.docx"), Compression::ToBytes(std::string(70000, 't')));
  // The inner archive is our writer's, byte for byte the one CreateInternalZip makes (up to
  // the DOS time stamps), and the central directory lists the entries in the same order.
  auto raw = ziptest::Parse(o.At("internal.zip"));
  ASSERT_EQ(raw.entries.size(), 5u);
  // Each name is stored twice, in the entry's local header and in the central directory. A reader
  // may use either one, so they have to agree at every position.
  for (const auto& e : raw.entries) EXPECT_EQ(e.name, e.cdName);

  ToolView v = checkWithTools(outer);
  EXPECT_THAT(v.outer, ElementsAre("certificate.cer", "internal.zip", "signatory.sgn"));
  EXPECT_THAT(v.inner, ElementsAre("FILE17.html", "FILE17.xml", "FILE17.json", "price.pdf", "terms.docx"));
  EXPECT_TRUE(v.signatureVerified) << v.log;

  EXPECT_THAT(logFiles(), ElementsAre("17_4021.zip"));
  EXPECT_EQ(testsupport::readFile(logs_ / "17_4021.zip"), std::string(outer.begin(), outer.end()));
}

TEST_F(PackageTest, AnythingButAProposalHasTheThreeDocumentsOnly) {
  std::string ignored = attachment("Offers", "price.pdf", "not packed");
  // The second value is a bare number cast to the type: whatever is not Proposal takes the path
  // without attachments.
  for (auto type : {Entities::ApprovalType::Absatin, static_cast<Entities::ApprovalType>(7)}) {
    SCOPED_TRACE(static_cast<int>(type));
    auto a = approval("18", type);
    Entities::AbstainInfo abstain;
    // The name takes its tender id from here, giving 18_77.zip; the proposal's 4021 must not show
    // up in it.
    abstain.TenderId = 77;
    // A proposal handed along by mistake plays no part.
    Bytes outer = SubmissionPackage::CreateExteranlZip(a, certificate_, proposal(4021, {ignored}), abstain);
    SubmissionPackage::ValidateZip(outer);
    ToolView v = checkWithTools(outer);
    EXPECT_THAT(v.inner, ElementsAre("FILE18.html", "FILE18.xml", "FILE18.json"));
    EXPECT_TRUE(v.signatureVerified) << v.log;
    EXPECT_TRUE(fs::exists(logs_ / "18_77.zip"));
  }
}

TEST_F(PackageTest, ProposalWithoutAttachmentsAndEmptyTexts) {
  auto a = approval("5", Entities::ApprovalType::Proposal);
  // Empty is allowed where null is not: the entry is still written, with no content.
  a.Html = "";
  // Two proposals, one with Attachments null and one with an empty list; both must give the same
  // three entries.
  for (auto p : {proposal(9, {}), [] {
                   auto q = proposal(9, {});
                   q.Attachments.emplace();
                   return q;
                 }()}) {
    Bytes outer = SubmissionPackage::CreateExteranlZip(a, certificate_, p, std::nullopt);
    EntryMap i = CompressionUtils::ExtractZip(CompressionUtils::ExtractZip(outer).At("internal.zip"));
    EXPECT_THAT(names(i), ElementsAre("FILE5.html", "FILE5.xml", "FILE5.json"));
    EXPECT_TRUE(i.At("FILE5.html").empty());
    auto raw = ziptest::Parse(CompressionUtils::ExtractZip(outer).At("internal.zip"));
    // Method 8 is deflate: even an entry without content is written as a deflate stream, not as a
    // stored one.
    EXPECT_EQ(raw.entries.at(0).method, 8);
    ToolView v = checkWithTools(outer);
    EXPECT_THAT(v.inner, ElementsAre("FILE5.html", "FILE5.xml", "FILE5.json"));
    EXPECT_TRUE(v.signatureVerified) << v.log;
  }
}

// A null Id counts as empty text instead of failing: "FILE" + "" + ".html" and "" + "_4021.zip".
// The fields of the failure cases below are stricter.
TEST_F(PackageTest, NullIdGivesBareDocumentNamesAndAnUnderscoreName) {
  auto a = approval(std::nullopt, Entities::ApprovalType::Proposal);
  auto p = proposal(4021, {attachment("x", "a.txt", "a")});
  EXPECT_EQ(SubmissionPackage::PackageName(a, p, std::nullopt), "_4021.zip");
  Bytes outer = SubmissionPackage::CreateExteranlZip(a, certificate_, p, std::nullopt);
  ToolView v = checkWithTools(outer);
  EXPECT_THAT(v.inner, ElementsAre("FILE.html", "FILE.xml", "FILE.json", "a.txt"));
  EXPECT_TRUE(v.signatureVerified) << v.log;
  EXPECT_THAT(logFiles(), ElementsAre("_4021.zip"));
}

// Names are compared exactly, so only the same spelling counts as a duplicate. On a system that
// ignores case the two files would fall on one another when unpacked, but the archive keeps both.
TEST_F(PackageTest, AttachmentNamesDifferingInCaseAreTwoEntries) {
  auto p = proposal(1, {attachment("A", "offer.pdf", "lower"), attachment("B", "Offer.pdf", "upper")});
  Bytes outer = SubmissionPackage::CreateExteranlZip(approval("3", Entities::ApprovalType::Proposal), certificate_, p,
                                                     std::nullopt);
  EntryMap i = CompressionUtils::ExtractZip(CompressionUtils::ExtractZip(outer).At("internal.zip"));
  EXPECT_THAT(names(i), ElementsAre("FILE3.html", "FILE3.xml", "FILE3.json", "offer.pdf", "Offer.pdf"));
  EXPECT_EQ(i.At("Offer.pdf"), Compression::ToBytes("upper"));
  ToolView v = checkWithTools(outer);
  EXPECT_THAT(v.inner, ElementsAre("FILE3.html", "FILE3.xml", "FILE3.json", "offer.pdf", "Offer.pdf"));
  EXPECT_TRUE(v.signatureVerified) << v.log;
}

// A native file the dialog returned may be named what Windows would refuse: it is packed
// under that name. The same characters in a Windows path still fail the package.
TEST_F(PackageTest, NativeAttachmentNamesMayHoldWindowsReservedCharacters) {
  const std::string odd = "Offer \"final\" <v2> a|b.pdf";
  testsupport::writeFile(drive_c_ / odd, "odd");
  auto a = approval("5", Entities::ApprovalType::Proposal);
  // A path that starts with a slash is taken as a Linux path and bypasses the drive mapping.
  auto p = proposal(1, {(drive_c_ / odd).string()});
  Bytes outer = SubmissionPackage::CreateExteranlZip(a, certificate_, p, std::nullopt);
  EntryMap i = CompressionUtils::ExtractZip(CompressionUtils::ExtractZip(outer).At("internal.zip"));
  EXPECT_THAT(names(i), ElementsAre("FILE5.html", "FILE5.xml", "FILE5.json", odd));
  EXPECT_EQ(i.At(odd), Compression::ToBytes("odd"));

  // The very same file, now reached through C:, so the refusal comes from the characters and not
  // from a missing file.
  auto windows = proposal(1, {"C:\\" + odd});
  EXPECT_THROW(SubmissionPackage::CreateInternalZip(a, windows.Attachments), FileError);
}

// Every failure names its cause, and leaves nothing in the diagnostic folder.
struct FailureCase {
  const char* name;
  // Edits the approval, the proposal or the list of paths before the package is built; the list
  // starts with C:\A\offer.pdf.
  std::function<void(Entities::ApprovalInfo&, Entities::ProposalInfo&, std::vector<std::string>&)> change;
  const char* message;  // part of the failure's text
};

class PackageFailureTest : public PackageTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PackageFailureTest, FailsWithItsMessageAndWritesNothing) {
  std::vector<std::string> paths = {attachment("A", "offer.pdf", "one")};
  auto a = approval("17", Entities::ApprovalType::Proposal);
  auto p = proposal(4021, {});
  // Paths the case names relative to drive C are created there first.
  GetParam().change(a, p, paths);
  // Added after the case has made its change, so an element the case put into Attachments itself
  // stays first: NullElement gives null, then offer.pdf. A path in the list is only text; apart
  // from offer.pdf and its folder A nothing is on the disk.
  for (const auto& path : paths) {
    if (!p.Attachments) p.Attachments.emplace();
    p.Attachments->push_back(Entities::AttachementInfo{path, 0});
  }
  try {
    SubmissionPackage::CreateExteranlZip(a, certificate_, p, std::nullopt);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
  // The copy is written only once the package is complete, so a failure on the way leaves the
  // folder empty.
  EXPECT_TRUE(logFiles().empty());
}

// The approval's Id is 17, which is why an attachment called FILE17.json clashes with a document.
// C:\B\offer.pdf, C:\A\gone.pdf and the E: path lead to no file, and C:\A is the folder that holds
// offer.pdf. The message must contain the text given here, which names the path or the field at
// fault.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackageFailureTest,
    ::testing::Values(
        FailureCase{"SameFileNameInTwoFolders", [](auto&, auto&, auto& paths) { paths.push_back("C:\\B\\offer.pdf"); },
                    "\"offer.pdf\" is already present"},
        FailureCase{"AttachmentNamedLikeADocument", [](auto&, auto&, auto& paths) { paths.push_back("C:\\A\\FILE17.json"); },
                    "\"FILE17.json\" is already present"},
        FailureCase{"MissingAttachmentIsNamed", [](auto&, auto&, auto& paths) { paths.push_back("C:\\A\\gone.pdf"); },
                    "C:\\A\\gone.pdf"},
        FailureCase{"FolderAsAttachment", [](auto&, auto&, auto& paths) { paths.push_back("C:\\A"); }, "\"C:\\A\""},
        FailureCase{"UnmappedDrive", [](auto&, auto&, auto& paths) { paths.push_back("E:\\offer2.pdf"); },
                    "E:\\offer2.pdf"},
        FailureCase{"PathEndingWithASeparator", [](auto&, auto&, auto& paths) { paths.push_back("C:\\A\\"); },
                    "does not name a file"},
        FailureCase{"NullPath", [](auto&, auto& p, auto&) { p.Attachments.emplace(1, Entities::AttachementInfo{}); },
                    "Path is null"},
        FailureCase{"NullElement", [](auto&, auto& p, auto&) { p.Attachments.emplace(1); }, "An attachment is null"},
        FailureCase{"NullHtml", [](auto& a, auto&, auto&) { a.Html.reset(); }, "Html is null"},
        FailureCase{"NullJson", [](auto& a, auto&, auto&) { a.Json.reset(); }, "Json is null"},
        // The name comes first, so the missing header wins over a missing attachment.
        FailureCase{"NoTenderHeader",
                    [](auto&, auto& p, auto& paths) {
                      p.Tender->Header.reset();
                      paths.push_back("C:\\A\\gone.pdf");
                    },
                    "Tender.Header is null"},
        FailureCase{"NoTender", [](auto&, auto& p, auto&) { p.Tender.reset(); }, "Tender is null"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackageTest, DuplicateNamesFailBeforeReadingTheSecondFile) {
  // The second offer.pdf does not exist: the clash of names is what is reported.
  auto p = proposal(1, {attachment("A", "offer.pdf", "x"), "C:\\B\\offer.pdf"});
  EXPECT_THROW(SubmissionPackage::CreateInternalZip(approval("1", Entities::ApprovalType::Proposal), p.Attachments),
               Compression::DuplicateEntryError);
}

TEST_F(PackageTest, ValidationFailsForASignatureOverOtherBytesOrByAnotherKey) {
  auto a = approval("17", Entities::ApprovalType::Proposal);
  Bytes good = SubmissionPackage::CreateExteranlZip(a, certificate_, proposal(4021, {}), std::nullopt);
  EntryMap o = CompressionUtils::ExtractZip(good);

  // The inner archive with one zero byte added: a valid signature by the right key, but not over
  // the bytes in the package.
  Bytes otherBytes = o.At("internal.zip");
  otherBytes.push_back(0);
  Pki::Certificate other = addCertificate("Other", "5678", testcerts::rsaKey(true));
  // Both keys are encrypted with the same passphrase, so one script serves the signatures by
  // either certificate.
  dialogscript::secrets({kPassphrase});

  struct Case {
    const char* name;
    Bytes signature;
  };
  for (const Case& c : {Case{"other bytes", Pki::PkiUtils::Sign(otherBytes, certificate_)},
                        Case{"another key", Pki::PkiUtils::Sign(o.At("internal.zip"), other)}}) {
    SCOPED_TRACE(c.name);
    // The certificate and the inner archive are the real ones, so the signature is all that can
    // make these packages fail.
    EntryMap forged{{"certificate.cer", o.At("certificate.cer")},
                    {"internal.zip", o.At("internal.zip")},
                    {"signatory.sgn", c.signature}};
    Bytes bad = CompressionUtils::CreateZip(forged);
    for (const Validator& v : kValidators) {
      try {
        v.validate(bad);
        ADD_FAILURE() << v.name << " validated";
      } catch (const PackageError& e) {
        // The whole text is compared, not a part of it: both checks must report a bad signature in
        // the same words.
        EXPECT_STREQ(e.what(), "unable to verify the signature") << v.name;
      }
    }
    // openssl has to agree, which shows that the case itself is built rightly and that our checks
    // do not refuse a good signature.
    EXPECT_FALSE(checkWithTools(bad).signatureVerified);
  }
}

TEST_F(PackageTest, ValidationFailsForAMissingEntryOrADamagedArchive) {
  Bytes good = SubmissionPackage::CreateExteranlZip(approval("1", Entities::ApprovalType::Proposal), certificate_,
                                                    proposal(2, {}), std::nullopt);
  EntryMap o = CompressionUtils::ExtractZip(good);
  EntryMap noSignature{{"certificate.cer", o.At("certificate.cer")}, {"internal.zip", o.At("internal.zip")}};
  EntryMap badCertificate{{"certificate.cer", Compression::ToBytes("not a certificate")},
                          {"internal.zip", o.At("internal.zip")},
                          {"signatory.sgn", o.At("signatory.sgn")}};
  Bytes damaged = good;
  const ziptest::RawEntry inner = ziptest::Parse(good).entries.at(1);
  // A local header has 30 fixed bytes and then the name: for internal.zip that is 30 + 12, and 10
  // more lands on byte 52 of the entry. This counts on a header without an extra field.
  damaged.at(inner.localOffset + 30 + inner.name.size() + 10) ^= 0xFF;  // inside its compressed data
  for (const Validator& v : kValidators) {
    SCOPED_TRACE(v.name);
    // Each kind of damage has its own exception type, and both checks must throw the same one: a
    // missing entry, a certificate that cannot be read, a broken archive.
    EXPECT_THROW(v.validate(CompressionUtils::CreateZip(noSignature)), Compression::EntryNotFoundError);
    EXPECT_THROW(v.validate(CompressionUtils::CreateZip(badCertificate)), Pki::CryptographicException);
    EXPECT_THROW(v.validate(damaged), Compression::ZipError);
    // The untouched package goes through the same loop, so a check that refused everything would
    // be noticed.
    EXPECT_NO_THROW(v.validate(good));
  }
}

// The streamed check also reads the inner archive's structure: a signed inner archive whose
// central directory disagrees with its entries is refused there, while the in-memory check,
// which does not look inside, lets it pass.
TEST_F(PackageTest, StreamedValidationChecksTheInnerStructure) {
  Bytes good = SubmissionPackage::CreateExteranlZip(approval("1", Entities::ApprovalType::Proposal), certificate_,
                                                    proposal(2, {attachment("A", "offer.pdf", "offer")}), std::nullopt);
  EntryMap o = CompressionUtils::ExtractZip(good);
  Bytes inner = o.At("internal.zip");
  const ziptest::RawArchive raw = ziptest::Parse(inner);
  // Byte 42 of a central directory record begins the four-byte offset of the local header. The
  // first entry lies at 0, so 1 points into the middle of its header.
  ziptest::Put32(inner, raw.cdOffset + 42, 1);  // the first entry's offset in the directory
  // The altered bytes are signed afresh. With the old signature both checks would stop at the
  // signature and the structure would never be reached.
  EntryMap resigned{{"certificate.cer", o.At("certificate.cer")},
                    {"internal.zip", inner},
                    {"signatory.sgn", Pki::PkiUtils::Sign(inner, certificate_)}};
  const Bytes package = CompressionUtils::CreateZip(resigned);
  EXPECT_NO_THROW(SubmissionPackage::ValidateZip(package));
  try {
    SubmissionPackage::ValidatePackage(*fileOf(package));
    ADD_FAILURE() << "validated";
  } catch (const Compression::ZipFormatError& e) {
    EXPECT_THAT(e.what(), HasSubstr("\"FILE1.html\" disagrees with its local header"));
  }
}

// ---- Built in files, in bounded memory ----

TEST_F(PackageTest, LargeAttachmentsStreamThroughFilesAndReportProgress) {
  // The sizes run past a multiple of 1048560 by 99 bytes here and by 1 below, so each file ends in
  // a short remainder. The text compresses well, the random bytes hardly at all.
  const Bytes text = ziptest::TextBytes(3 * 1048560 + 99);
  const Bytes random = ziptest::RandomBytes(2 * 1048560 + 1, 3);
  auto p = proposal(4021, {attachment("A", "report.txt", std::string(text.begin(), text.end())),
                           attachment("A", "scan.jpg", std::string(random.begin(), random.end()))});
  PackageOptions options;
  options.progress = std::make_shared<Compression::TransferProgress>();
  auto package = SubmissionPackage::BuildPackage(approval("17", Entities::ApprovalType::Proposal), certificate_, p,
                                                 std::nullopt, options);
  EXPECT_NO_THROW(SubmissionPackage::ValidatePackage(*package));
  const Bytes outer = package->ReadAll();
  EXPECT_EQ(outer.size(), package->Size());
  ToolView v = checkWithTools(outer);
  EXPECT_THAT(v.inner, ElementsAre("FILE17.html", "FILE17.xml", "FILE17.json", "report.txt", "scan.jpg"));
  EXPECT_TRUE(v.signatureVerified) << v.log;
  const EntryMap i = CompressionUtils::ExtractZip(CompressionUtils::ExtractZip(outer).At("internal.zip"));
  EXPECT_TRUE(i.At("report.txt") == text);
  EXPECT_TRUE(i.At("scan.jpg") == random);

  // Read: the attachments; written: both archives; sent: what the body has given so far.
  const std::uint64_t innerSize = CompressionUtils::ExtractZip(outer).At("internal.zip").size();
  auto counts = options.progress->Now();
  // 3145779 + 2097121 = 5242900 bytes: the attachments alone, without the three documents, which
  // come from memory.
  EXPECT_EQ(counts.read, text.size() + random.size());
  // The inner archive counts twice, once when it is written itself and once as part of the outer
  // one.
  EXPECT_EQ(counts.written, innerSize + outer.size());
  // ReadAll above has already returned the whole package, yet nothing counts as sent: only Read
  // moves this number.
  EXPECT_EQ(counts.sent, 0u);
  std::uint8_t piece[4096];
  // The buffer holds 4096 bytes but only 100 are left, so Read returns 100. The sent count then
  // stands at the position reached, the full size, and not at the 100 bytes handed out.
  EXPECT_EQ(package->Read(outer.size() - 100, piece, sizeof piece), 100u);
  EXPECT_EQ(options.progress->Now().sent, outer.size());
  // The outer archive holds the inner one as stored blocks: a copy, not a second compression.
  const ziptest::RawEntry stored = ziptest::Parse(outer).entries.at(1);
  EXPECT_EQ(stored.compressedSize, Compression::StoredDeflateSize(innerSize));
}

// The entries of a folder, made first if missing (the temporary-files folder is made on first use).
std::vector<std::string> folderEntries(const fs::path& folder) {
  fs::create_directories(folder);
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // Sorted so that two listings, taken before and after a build, can be compared as a whole.
  std::sort(out.begin(), out.end());
  return out;
}

// Attachments that change while the package is read fail it cleanly, and so does a stop: a
// clear error, no copy, nothing left in the temporary-files folder.
struct ChangeCase {
  const char* name;
  // Called once, when half of the first file has been read; it gets the Linux paths of both
  // attachments and the source that can stop the build.
  std::function<void(const fs::path& first, const fs::path& second, std::stop_source&)> atHalfOfFirst;
  const char* message;
};

class PackageChangeTest : public PackageTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(PackageChangeTest, FailsCleanlyAndLeavesNothing) {
  const fs::path temp = platform::tempDir();
  // The temporary-files folder is shared and need not be empty, so the test compares it with its
  // earlier state.
  const auto before = folderEntries(temp);
  const Bytes text = ziptest::TextBytes(12 * 1048560);  // many pieces: the second file is opened late
  auto first = attachment("A", "first.txt", std::string(text.begin(), text.end()));
  auto second = attachment("A", "second.txt", std::string(text.begin(), text.begin() + 5 * 1048560));
  std::stop_source stop;
  bool changed = false;
  PackageOptions options;
  options.stop = stop.get_token();
  // Progress is reported many times, hence the flag. The change falls at 6 x 1048560 = 6291360
  // bytes read, half of the first file's 12582720, from inside the callback and so in the middle
  // of the build.
  options.progress = std::make_shared<Compression::TransferProgress>([&](const Compression::TransferProgress::Counts& c) {
    if (!changed && c.read >= 6 * 1048560) {
      changed = true;
      GetParam().atHalfOfFirst(drive_c_ / "A" / "first.txt", drive_c_ / "A" / "second.txt", stop);
    }
  });
  options.threads = 2;
  try {
    SubmissionPackage::BuildPackage(approval("17", Entities::ApprovalType::Proposal), certificate_,
                                    proposal(4021, {first, second}), std::nullopt, options);
    ADD_FAILURE() << "no failure";
  } catch (const Compression::ZipError& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
  // Without this a build that failed early, before the change was made, could pass for the
  // expected failure.
  EXPECT_TRUE(changed);
  EXPECT_EQ(folderEntries(temp), before);
  EXPECT_TRUE(logFiles().empty());
}

void append(const fs::path& file, const std::string& bytes) {
  // Append mode keeps what the file holds. The stream is a temporary and closes at the end of the
  // statement, so the bytes are in the file before the build goes on.
  std::ofstream(file, std::ios::app | std::ios::binary) << bytes;
}

// The expected sizes are those taken before reading began: 12 x 1048560 = 12582720 and 5 x 1048560
// = 5242800. Shrinking leaves 7 x 1048560 = 7339920 bytes, more than the 6291360 read at that
// moment, so the reader meets the early end only later. The second file grows by one byte before
// it is opened, which gives 5242801.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackageChangeTest,
    ::testing::Values(
        ChangeCase{"GrowsWhileRead", [](auto& first, auto&, auto&) { append(first, "more"); },
                   "entry \"first.txt\" changed while it was being read: 12582720 bytes were expected, more"},
        ChangeCase{"ShrinksWhileRead", [](auto& first, auto&, auto&) { fs::resize_file(first, 7 * 1048560); },
                   "entry \"first.txt\" changed while it was being read: 12582720 bytes were expected, 7339920"},
        ChangeCase{"ChangesBeforeItIsOpened", [](auto&, auto& second, auto&) { append(second, "x"); },
                   "entry \"second.txt\" changed while it was being read: 5242800 bytes were expected, 5242801"},
        ChangeCase{"PageClosedMidBuild", [](auto&, auto&, auto& stop) { stop.request_stop(); },
                   "stopped before it was complete"}),
    [](const auto& info) { return std::string(info.param.name); });

// What breaks the ZIP limits fails before anything is read or written, from the sizes alone:
// a sparse attachment of 4 GiB, or more attachments than an archive holds (their files do not
// even exist: a file looked at would fail differently).
TEST_F(PackageTest, LimitsFailFromTheSizesBeforeAnythingIsRead) {
  const fs::path temp = platform::tempDir();
  const auto before = folderEntries(temp);
  auto big = attachment("A", "disk.img", "");
  // 0x100000000 is 4294967296, the first size that no longer fits the 32-bit size field of an
  // entry. Extending the empty file leaves a hole, so it takes almost no disk space.
  fs::resize_file(drive_c_ / "A" / "disk.img", 0x100000000ull);
  std::vector<std::string> many;
  // With the three documents this makes 65533 + 3 = 65536 entries, one more than allowed.
  for (int i = 0; i < 65533; ++i) many.push_back("C:\\none\\f" + std::to_string(i));
  struct Case {
    std::vector<std::string> paths;
    const char* message;
  };
  for (const Case& c : {Case{{big}, "entry \"disk.img\" is 4294967296 bytes; an entry must stay below 4 GiB"},
                        Case{many, "too many entries: 65536; a ZIP archive holds at most 65,535"}}) {
    PackageOptions options;
    options.progress = std::make_shared<Compression::TransferProgress>();
    try {
      SubmissionPackage::BuildPackage(approval("17", Entities::ApprovalType::Proposal), certificate_,
                                      proposal(4021, c.paths), std::nullopt, options);
      ADD_FAILURE() << "no failure";
    } catch (const Compression::ZipLimitError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    // Both counts at zero show that the limits were checked before the first byte was moved.
    EXPECT_EQ(options.progress->Now().read, 0u);
    EXPECT_EQ(options.progress->Now().written, 0u);
  }
  EXPECT_EQ(folderEntries(temp), before);
}

// A full disk while the temporary file is written: the test runs again in a private mount
// namespace, where a 1 MiB tmpfs is mounted over the temporary-files folder (needs root, as in CI).
TEST_F(PackageTest, AFullDiskFailsClearlyAndLeavesNothing) {
  const fs::path temp = platform::tempDir();
  // The variable marks the inner run. Without it the test only starts itself again and judges the
  // result; with it, it goes on to mount and build.
  if (std::getenv("BIDHAVEN_TEST_SMALL_TMPFS") == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    // Resolved here, because in the shell that runs the command /proc/self would mean another
    // process.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // unshare -m gives the child its own mounts, so the small tmpfs disappears with it and the
    // other tests keep their folder. The filter repeats this test's name and must change along
    // with it.
    auto r = testsupport::run("BIDHAVEN_TEST_SMALL_TMPFS=1 unshare -m " + ziptest::Quote(self) +
                              " --gtest_filter=PackageTest.AFullDiskFailsClearlyAndLeavesNothing");
    EXPECT_EQ(r.status, 0) << r.output;
    // A filter that matches no test also ends with status 0, so the output must show that one test
    // did run.
    EXPECT_THAT(r.output, HasSubstr("[  PASSED  ] 1 test"));
    return;
  }
  // The mount point must exist before anything can be mounted on it.
  fs::create_directories(temp);
  ASSERT_EQ(::mount("tmpfs", temp.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  const std::string inner = temp.string();
  // 3145680 random bytes, which compression cannot bring below the 1 MiB of the tmpfs, so writing
  // the archive has to run out of space.
  const Bytes random = ziptest::RandomBytes(3 * 1048560, 9);
  auto p = proposal(4021, {attachment("A", "scan.jpg", std::string(random.begin(), random.end()))});
  try {
    SubmissionPackage::BuildPackage(approval("17", Entities::ApprovalType::Proposal), certificate_, p, std::nullopt);
    ADD_FAILURE() << "no failure";
  } catch (const Compression::ZipIoError& e) {
    EXPECT_THAT(e.what(), HasSubstr("the disk is full"));
    // The message also says where: it holds the path of the temporary-files folder.
    EXPECT_THAT(e.what(), HasSubstr(inner));
  }
  // The tmpfs started out empty, so any entry found here was left by the failed build.
  EXPECT_TRUE(folderEntries(temp).empty());
  EXPECT_TRUE(logFiles().empty());
}

// ---- The diagnostic copy ----

TEST_F(PackageTest, CopyReplacesAnOlderPackageOfTheSameName) {
  testsupport::writeFile(logs_ / "17_4021.zip", "an older upload");
  Bytes outer = SubmissionPackage::CreateExteranlZip(approval("17", Entities::ApprovalType::Proposal), certificate_,
                                                     proposal(4021, {}), std::nullopt);
  EXPECT_EQ(testsupport::readFile(logs_ / "17_4021.zip"), std::string(outer.begin(), outer.end()));
  EXPECT_THAT(logFiles(), ElementsAre("17_4021.zip"));  // no temporary file left beside it
}

// A missing place for the copy is no error: with D: unmapped, the folder gone or a plain file in
// its place, the package is still built and nothing is created. Only a copy that was begun and
// fails makes the build fail, as the next test shows.
TEST_F(PackageTest, NoCopyWhenTheDriveIsUnmappedOrTheFolderMissing) {
  auto build = [&] {
    return SubmissionPackage::CreateExteranlZip(approval("17", Entities::ApprovalType::Proposal), certificate_,
                                                proposal(4021, {}), std::nullopt);
  };
  // Takes effect at the next build, since the mapping is not kept from an earlier one.
  setenv("BIDHAVEN_DRIVES", ("c=" + drive_c_.string()).c_str(), 1);  // d: is not mapped
  EXPECT_NO_THROW(build());
  EXPECT_TRUE(logFiles().empty());

  setenv("BIDHAVEN_DRIVES", ("c=" + drive_c_.string() + ";d=" + drive_d_.string()).c_str(), 1);
  fs::remove_all(logs_);
  EXPECT_NO_THROW(build());
  testsupport::writeFile(logs_, "a file, not a folder");
  EXPECT_NO_THROW(build());
  EXPECT_EQ(testsupport::readFile(logs_), "a file, not a folder");
  // The plain file is still the one thing on the drive, so no folder or temporary file was made
  // beside it.
  EXPECT_THAT(listFolder(drive_d_), ElementsAre("logs"));
}

TEST_F(PackageTest, ACopyThatCannotBeWrittenFailsTheWholeOperation) {
  // The logs folder is there, so a copy is due, but a file cannot replace a folder of the same
  // name.
  fs::create_directories(logs_ / "17_4021.zip");  // a folder where the file would go
  EXPECT_THROW(SubmissionPackage::CreateExteranlZip(approval("17", Entities::ApprovalType::Proposal), certificate_,
                                                    proposal(4021, {}), std::nullopt),
               FileError);
}

TEST_F(PackageTest, AnIdCannotPlaceTheCopyOutsideTheFolder) {
  auto a = approval("..\\..\\x/..", Entities::ApprovalType::Proposal);
  Bytes outer = SubmissionPackage::CreateExteranlZip(a, certificate_, proposal(4021, {}), std::nullopt);
  // PackageName returns the Id unchanged. Only the name of the copy has each slash and backslash
  // turned into an underscore, so ..\..\x/.. becomes .._.._x_.. and stays a single file name
  // inside the folder.
  EXPECT_EQ(SubmissionPackage::PackageName(a, proposal(4021, {}), std::nullopt), "..\\..\\x/.._4021.zip");
  EXPECT_THAT(logFiles(), ElementsAre(".._.._x_.._4021.zip"));
  EXPECT_EQ(testsupport::readFile(logs_ / ".._.._x_.._4021.zip"), std::string(outer.begin(), outer.end()));
}

}  // namespace
