// The signed submission package on Windows: attachments on real paths (Hebrew names among
// them), signed with the vendor's certificate from the user's "My" store through its provider,
// the temporary files gone with their handles, and the diagnostic copy on the real drive D:.
// One package is left for the build machine, whose OpenSSL and unzip check it
// (PackageWindows.VerifiedByOpenSsl).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Compression/CompressionUtils.h"
#include "WebPagePlugin/drafts/DraftFiles.h"
#include "WebPagePlugin/upload/SubmissionPackage.h"
#include "platform/win/text.h"
#include "test_support.h"
#include "winstore.h"

using namespace Kel::Bidhaven;
using namespace Kel::Bidhaven::WebPagePlugin;
using Compression::CompressionUtils;
using Compression::EntryMap;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// "הצעת מחיר" (price offer).
const std::string kPriceOffer = "\xD7\x94\xD7\xA6\xD7\xA2\xD7\xAA \xD7\x9E\xD7\x97\xD7\x99\xD7\xA8";

std::string utf8(const fs::path& p) { return platform::utf16ToUtf8(p.native()); }
fs::path fromUtf8(const std::string& s) { return fs::path(platform::utf8ToUtf16(s)); }

std::vector<std::string> names(const EntryMap& m) {
  std::vector<std::string> out;
  for (const auto& [name, content] : m) out.push_back(name);
  return out;
}

// The package files of ours in the temporary-files folder: none once a package is gone.
std::vector<std::wstring> packageTemporaries() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  std::vector<std::wstring> out;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(std::wstring(buffer, n)), ec), end; !ec && it != end; it.increment(ec)) {
    const std::wstring name = it->path().filename().native();
    if (name.rfind(L".bidhaven-package-", 0) == 0) out.push_back(name);
  }
  return out;
}

class PackageWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testpki::importIntoStores();
    auto found = Pki::PkiUtils::FindCertificate(testpki::kVendorSerial, "My", Pki::StoreLocation::CurrentUser);
    ASSERT_TRUE(found.has_value());
    certificate_ = *found;
    dir_ = testsupport::freshDir("offers");
  }

  // A file in this test's folder; its Windows path with backslashes.
  std::string attachment(const std::string& name, const std::string& content) {
    testsupport::writeFile(dir_ / fromUtf8(name), content);
    std::string p = utf8(dir_ / fromUtf8(name));
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
  }

  static Entities::ApprovalInfo approval(Entities::Text id, Entities::ApprovalType type) {
    Entities::ApprovalInfo a;
    a.Id = std::move(id);
    a.Html = "<p>Offer \xD7\x9E\xD7\x9B\xD7\xA8\xD7\x96</p>";
    a.Xml = "<offer/>";
    a.Json = "{\"Tender\":{\"Header\":{\"Id\":4021}}}";
    a.Type = type;
    return a;
  }

  static Entities::ProposalInfo proposal(int32_t tender, const std::vector<std::string>& paths) {
    Entities::ProposalInfo p;
    p.Tender = Entities::Tender{};
    p.Tender->Header = Entities::TenderHeader{};
    p.Tender->Header->Id = tender;
    if (!paths.empty()) {
      p.Attachments.emplace();
      for (const auto& path : paths) p.Attachments->push_back(Entities::AttachementInfo{path, 1});
    }
    return p;
  }

  Pki::Certificate certificate_;
  fs::path dir_;
};

// Approval 17, a proposal for tender 4021: a Hebrew-named PDF and a larger document, streamed
// through the temporary files, signed by the store's key, and proving itself both ways. The
// process has a Hebrew system locale (the test's CMake), so the entry's name is written in
// code page 1255 and read back as the same text.
TEST_F(PackageWindowsTest, AProposalIsPackedSignedAndLeavesNoTemporaryFile) {
  const std::string price = attachment(kPriceOffer + ".pdf", "%PDF price list");
  const std::string terms = attachment("terms.docx", std::string(3 << 20, 't'));
  const auto a = approval("17", Entities::ApprovalType::Proposal);
  const auto p = proposal(4021, {price, terms});

  auto file = SubmissionPackage::BuildPackage(a, certificate_, p, std::nullopt);
  EXPECT_NO_THROW(SubmissionPackage::ValidatePackage(*file));
  const Bytes outer = file->ReadAll();
  EXPECT_NO_THROW(SubmissionPackage::ValidateZip(outer));
  ASSERT_EQ(GetACP(), 1255u);

  const EntryMap o = CompressionUtils::ExtractZip(outer);
  EXPECT_THAT(names(o), ElementsAre("certificate.cer", "internal.zip", "signatory.sgn"));
  EXPECT_EQ(o.At("certificate.cer"), testpki::read("vendor.cer"));
  EXPECT_EQ(o.At("signatory.sgn").size(), 256u);
  const EntryMap i = CompressionUtils::ExtractZip(o.At("internal.zip"));
  EXPECT_THAT(names(i), ElementsAre("FILE17.html", "FILE17.xml", "FILE17.json", kPriceOffer + ".pdf", "terms.docx"));
  EXPECT_EQ(i.At(kPriceOffer + ".pdf"), Compression::ToBytes(std::string("%PDF price list")));
  EXPECT_EQ(i.At("terms.docx").size(), static_cast<size_t>(3 << 20));

  // Its temporary file is there while the package is held, and gone with it.
  EXPECT_EQ(packageTemporaries().size(), 1u);
  file.reset();
  EXPECT_TRUE(packageTemporaries().empty());

  // For the build machine's tools (PackageWindows.VerifiedByOpenSsl).
  testsupport::writeFile(fromUtf8(testpki::dir()) / "package.zip", std::string(outer.begin(), outer.end()));
}

// A failure names its cause and leaves no temporary file behind.
TEST_F(PackageWindowsTest, FailuresNameTheFileAndLeaveNothing) {
  const std::string offer = attachment("offer.pdf", "one");
  const auto a = approval("17", Entities::ApprovalType::Proposal);
  const struct {
    const char* name;
    std::vector<std::string> paths;
    const char* message;
  } cases[] = {
      {"missing file", {offer, utf8(dir_) + "\\gone.pdf"}, "gone.pdf"},
      {"a folder", {offer, utf8(dir_)}, "Could not read the attachment"},
      {"a drive that is not there", {offer, "Q:\\offers\\offer2.pdf"}, "Q:\\offers\\offer2.pdf"},
      {"a name given twice", {offer, offer}, "\"offer.pdf\" is already present"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      SubmissionPackage::BuildPackage(a, certificate_, proposal(4021, c.paths), std::nullopt);
      ADD_FAILURE() << "built";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    EXPECT_TRUE(packageTemporaries().empty());
  }
}

// "d:\logs" is the real drive D: here (the test's fixture makes D: a drive of the prefix):
// a copy of each package when the folder exists, replacing an older one, its name kept inside
// the folder; none when it does not.
TEST_F(PackageWindowsTest, TheDiagnosticCopyGoesToTheRealDriveD) {
  if (GetFileAttributesW(L"D:\\") == INVALID_FILE_ATTRIBUTES) GTEST_SKIP() << "the prefix has no drive D:";
  const fs::path logs = L"D:\\logs";
  std::error_code ec;
  fs::remove_all(logs, ec);
  const std::string offer = attachment("offer.pdf", "one");
  const auto p = proposal(4021, {offer});

  SubmissionPackage::BuildPackage(approval("17", Entities::ApprovalType::Proposal), certificate_, p, std::nullopt);
  EXPECT_FALSE(fs::exists(logs));

  fs::create_directories(logs);
  testsupport::writeFile(logs / "17_4021.zip", "an older upload");
  const Bytes outer =
      SubmissionPackage::BuildPackage(approval("17", Entities::ApprovalType::Proposal), certificate_, p, std::nullopt)
          ->ReadAll();
  EXPECT_EQ(testsupport::readFile(logs / "17_4021.zip"), std::string(outer.begin(), outer.end()));
  SubmissionPackage::BuildPackage(approval("..\\..\\x:y", Entities::ApprovalType::Proposal), certificate_, p,
                                  std::nullopt);
  std::vector<std::wstring> copies;
  for (const auto& e : fs::directory_iterator(logs)) copies.push_back(e.path().filename().native());
  std::sort(copies.begin(), copies.end());
  EXPECT_THAT(copies, ElementsAre(L".._.._x_y_4021.zip", L"17_4021.zip"));
  fs::remove_all(logs, ec);
}

}  // namespace
