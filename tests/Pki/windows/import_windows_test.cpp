// Importing a PKCS#12 file on Windows through the dialogs (answered by the dialog script): the
// system's import puts the key with its provider and the certificate into "My"; a file that is
// not PKCS#12 and a password wrong three times add nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Pki/PkiUtils.h"
#include "platform/certstore/certstore.h"
#include "winstore.h"

namespace {

namespace certstore = platform::certstore;
using certstore::ImportResult;

std::string tempFile(const char* name) {
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  std::wstring w = std::wstring(folder) + L"bidhaven-import-" + std::to_wstring(GetCurrentProcessId()) + L"-";
  std::string path(w.begin(), w.end());  // the temp folder's name is plain ASCII here
  return path + name;
}

class PkiWindowsImport : public ::testing::Test {
 protected:
  void SetUp() override {
    testpki::importIntoStores();
    script_ = tempFile("script.jsonl");
    transcript_ = tempFile("transcript.jsonl");
  }
  void TearDown() override {
    std::remove(script_.c_str());
    std::remove(transcript_.c_str());
  }
  void answers(const std::vector<std::string>& lines) {
    std::ofstream out(script_, std::ios::binary | std::ios::trunc);
    for (const std::string& l : lines) out << l << "\n";
    out.close();
    setenv("BIDHAVEN_UI", "scripted", 1);
    setenv("BIDHAVEN_UI_SCRIPT", script_.c_str(), 1);
    setenv("BIDHAVEN_UI_TRANSCRIPT", transcript_.c_str(), 1);
  }
  std::string transcript() const {
    std::ifstream in(transcript_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 public:
  static std::string open(const std::string& file) {
    std::string path = testpki::dir() + file;
    std::string escaped;
    for (char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return R"({"dialog":"file-open","answer":")" + escaped + R"("})";
  }
  static std::string secret(const std::string& s) { return R"({"dialog":"secret","answer":")" + s + R"("})"; }
  static size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 protected:
  std::string script_, transcript_;
};

TEST_F(PkiWindowsImport, TheFileWithItsPasswordAddsTheCertificateWithItsKey) {
  answers({open("vendor.pfx"), secret("wrong"), secret("test")});
  const ImportResult r = certstore::importPkcs12WithDialogs("My", certstore::StoreLocation::CurrentUser);
  ASSERT_EQ(r.outcome, ImportResult::Outcome::Imported) << r.error;
  const std::vector<uint8_t> thumb = testpki::read("vendor.thumbprint");
  EXPECT_EQ(r.thumbprint, std::string(thumb.begin(), thumb.end()));
  auto c = Kel::Practices::Pki::PkiUtils::FindCertificate(testpki::kVendorSerial, "My",
                                                          certstore::StoreLocation::CurrentUser);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->hasPrivateKey());
  EXPECT_EQ(c->tokenLabel(), "");  // a key of this computer, not of a smart card
  const std::string shown = transcript();
  EXPECT_EQ(count(shown, "The password is not correct."), 1u) << shown;
  EXPECT_EQ(shown.find("\"test\""), std::string::npos) << "a secret reached the transcript";
}

struct RefusedCase {
  const char* name;
  std::vector<std::string> lines;
  ImportResult::Outcome outcome;
  const char* error;
  size_t passwordsAsked;
};

class PkiWindowsImportRefused : public PkiWindowsImport, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(PkiWindowsImportRefused, AddsNothing) {
  const RefusedCase& c = GetParam();
  const size_t before = certstore::Store::open("My", certstore::StoreLocation::CurrentUser).certificates().size();
  answers(c.lines);
  const ImportResult r = certstore::importPkcs12WithDialogs("My", certstore::StoreLocation::CurrentUser);
  EXPECT_EQ(r.outcome, c.outcome);
  EXPECT_EQ(r.error, c.error);
  EXPECT_EQ(count(transcript(), "Enter the password of"), c.passwordsAsked);
  EXPECT_EQ(certstore::Store::open("My", certstore::StoreLocation::CurrentUser).certificates().size(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PkiWindowsImportRefused,
    ::testing::Values(
        RefusedCase{"NotPkcs12", {PkiWindowsImport::open("vendor.cer")}, ImportResult::Outcome::Failed,
                    "\"vendor.cer\" cannot be imported: it is not a PKCS#12 file.", 0},
        RefusedCase{"PasswordWrongThreeTimes",
                    {PkiWindowsImport::open("vendor.pfx"), PkiWindowsImport::secret("a"),
                     PkiWindowsImport::secret("b"), PkiWindowsImport::secret("c")},
                    ImportResult::Outcome::Failed,
                    "Nothing was imported: the password of \"vendor.pfx\" was not correct.", 3},
        RefusedCase{"PasswordCancelled",
                    {PkiWindowsImport::open("vendor.pfx"), R"({"dialog":"secret","cancel":true})"},
                    ImportResult::Outcome::Cancelled, "", 1},
        RefusedCase{"FileDialogCancelled", {R"({"dialog":"file-open","cancel":true})"},
                    ImportResult::Outcome::Cancelled, "", 0}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

}  // namespace
