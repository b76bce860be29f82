// One proposal end to end under Wine: UploadApproval called by name on the helper made from the
// registered DLL by ProgID, on a page thread (a single-threaded apartment). The package is signed
// with the vendor's certificate from the Wine user's store, sent over WinHTTP with that
// certificate as TLS client certificate to the demo site (nginx, whose checker is the Linux
// bhverify), and the worker's callback reaches the page on its own thread through COM.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "helper_fixture.h"
#include "test_support.h"
#include "winstore.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// NAME=value from a file the servers' scripts write beside the test PKI.
std::string envValue(const char* file, const std::string& name) {
  std::ifstream in(testpki::dir() + "../" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  return {};
}

std::string jsonString(const std::string& text) { return nlohmann::json(text).dump(); }

class HelperUploadWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    testpki::importIntoStores();
    site_ = envValue("site.env", "SITE_URL");
    ASSERT_FALSE(site_.empty()) << "the site is not running";
    files_ = testsupport::freshDir("files");
    testsupport::writeFile(files_ / "offer.pdf", std::string("%PDF-1.4 offer\0\r\n\xff", 19));
  }

  // The page is the site's own (a page of this machine, its port listed); the send
  // confirmation is answered `sends` times.
  void openPage(int sends) {
    const std::string authority = site_.substr(site_.find("://") + 3);
    std::string script;
    for (int i = 0; i < sends; ++i) script += "{\"dialog\":\"send\",\"answer\":\"send\"}\n";
    harness_ = std::make_unique<helpertest::HelperHarness>(helpertest::HarnessOptions{
        .location = site_ + "/tender/5",
        .trustedDomain = "tenders.example",
        .loopbackPorts = authority.substr(authority.rfind(':') + 1),
        .messageBoxAnswers = 0,
        .extraDialogScript = script});
    ASSERT_EQ(harness_->createResult(), S_OK);
    ASSERT_TRUE(harness_->HelperObject()->OriginAccepted());
  }

  std::string approval(const std::string& id) const {
    const std::string proposal = R"({"Tender":{"Header":{"Id":5}},"Attachments":[{"Path":)" +
                                 jsonString((files_ / "offer.pdf").string()) + R"(,"Size":19}]})";
    return R"({"Id":)" + jsonString(id) + R"(,"Xml":"<a/>","Html":"<p>a</p>","Type":0,"Json":)" +
           jsonString(proposal) + "}";
  }

  void upload(const std::string& url, const std::string& serial, const std::string& approvalJson) {
    std::vector<platform::com::UniqueVariant> args;
    for (const std::string& a : {url, std::string("POST"), serial, approvalJson, std::string("done")})
      args.push_back(helpertest::Arg(a));
    EXPECT_EQ(harness_->Call("UploadApproval", std::move(args)).hr, S_OK);
  }

  std::vector<helpertest::RecordingHost::Script> waitForCallbacks(size_t n) {
    const auto end = std::chrono::steady_clock::now() + seconds(120);
    while (harness_->Host().Scripts().size() < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(milliseconds(50));
    return harness_->Host().Scripts();
  }

  std::string site_;
  std::filesystem::path files_;
  std::unique_ptr<helpertest::HelperHarness> harness_;
};

TEST_F(HelperUploadWindows, TheSiteAcceptsTheProposalSignedWithTheStoreCertificate) {
  openPage(1);
  upload(site_ + "/upload?id=91", testpki::kVendorSerial, approval("91"));
  const auto got = waitForCallbacks(1);
  ASSERT_EQ(got.size(), 1u) << helpertest::HelperHarness::LogText();
  EXPECT_EQ(got[0].text, R"(done({"success":true,"data":"91"}))") << helpertest::HelperHarness::LogText();
  EXPECT_EQ(got[0].threadId, harness_->Page().ThreadId()) << "callbacks run on the page thread";
  // The vendor saw where it goes before anything was signed.
  const std::string transcript = testsupport::readFile(helpertest::HelperHarness::TranscriptPath());
  EXPECT_NE(transcript.find("\"dialog\":\"send\""), std::string::npos) << transcript;
}

// A certificate that is not in the store: nothing is sent, the page hears why.
TEST_F(HelperUploadWindows, AnUnknownCertificateFailsTheCallbackAndSendsNothing) {
  openPage(0);
  upload(site_ + "/upload?id=92", "00DEADBEEF", approval("92"));
  const auto got = waitForCallbacks(1);
  ASSERT_EQ(got.size(), 1u) << helpertest::HelperHarness::LogText();
  EXPECT_EQ(got[0].text.rfind(R"(done({"success":false,"data":{"Message":)", 0), 0u) << got[0].text;
  EXPECT_NE(got[0].text.find("Certificate not found"), std::string::npos) << got[0].text;
}

}  // namespace
