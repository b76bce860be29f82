// The scenario page in the Internet Explorer-like container against the real control
// (Ocxgate) and the real helper component, both registered in the test's private root. The
// page and its expected lines are the ones the NPAPI browser runs: both plug-ins give the page
// the same results and callbacks.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "WebPagePlugin/server/Registration.h"
#include "WebPagePlugin/upload/WebClientEx.h"
#include "hosts/IeContainer.h"
#include "platform/certstore/certstore.h"
#include "platform/com/dllexports.h"
#include "platform/win/modules.h"
#include "platform/win/text.h"
#include "tendersite.h"
#include "test_support.h"

namespace {

const std::string kPage = std::string(BIDHAVEN_SOURCE_DIR) + "/tests/fixtures/pages/plugin-scenario.html";

class IePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string what;
    // A failed ASSERT leaves SetUp at once, and gtest then skips the test body, so no page runs
    // against a helper that is not registered.
    ASSERT_EQ(Kel::Bidhaven::WebPagePlugin::RegisterHelper(
                  HELPER_LIBRARY, Kel::Bidhaven::WebPagePlugin::RegistrationScope::CurrentUser, {}, &what),
              S_OK)
        << what;
    // The control registered as the installer does it, per user.
    ASSERT_EQ(0, testsupport::run(std::string(BHREGSVR_PATH) + " /s /n /i:user " + OCXGATE_PATH).status);
    // The folder has to exist before the variables below are built from its path. The last
    // argument 1 makes setenv replace values left by an earlier test in the same process, which
    // point to that test's folder.
    dir = testsupport::freshDir("vendor");
    setenv("BIDHAVEN_UI", "scripted", 1);
    setenv("BIDHAVEN_UI_SCRIPT", (dir / "dialogs.jsonl").c_str(), 1);
    setenv("BIDHAVEN_UI_TRANSCRIPT", (dir / "transcript.jsonl").c_str(), 1);
  }

  void dialogs(const std::string& lines) { testsupport::writeFile(dir / "dialogs.jsonl", lines); }
  // A missing file reads as empty text. Checks that a text is absent therefore also pass when
  // nothing was written, while checks that it is present fail.
  std::string transcript() {
    auto p = dir / "transcript.jsonl";
    return std::filesystem::exists(p) ? testsupport::readFile(p) : std::string();
  }
  hosts::PageResult run(const std::string& address) {
    hosts::PageOptions o;
    o.address = address;
    o.timeout = std::chrono::seconds(30);
    return hosts::ie::runIePage(o);
  }
  // rfind with position 0 matches only at the start of the line, and 11 is the length of
  // "[scenario] " with its space: "[scenario] created" becomes "created". Other console lines are
  // dropped and the order is kept.
  static std::vector<std::string> scenarioLines(const hosts::PageResult& r) {
    std::vector<std::string> out;
    for (const auto& l : r.console)
      if (l.rfind("[scenario] ", 0) == 0) out.push_back(l.substr(11));
    return out;
  }

  std::filesystem::path dir;
};

// A page on another machine that claims the tender site's address: the control's host object
// answers from the document's own address, so the helper refuses the page.
TEST_F(IePageTest, PageThatClaimsTheTenderSitesAddressIsRefused) {
  const std::string address =
      "file://fileserver" + std::string(BIDHAVEN_SOURCE_DIR) + "/tests/fixtures/pages/fake-location.html";
  const std::string ok = "{\"dialog\":\"message\",\"answer\":\"ok\"}\n";
  dialogs(ok + ok);
  auto r = run(address);
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  // Compares whole console lines, so a longer line that merely contains the text does not count.
  const auto has = [&](const std::string& line) {
    return std::find(r.console.begin(), r.console.end(), line) != r.console.end();
  };
  // The line must carry the address given to run(), not the one the page claims.
  EXPECT_TRUE(has("[fake] location " + address)) << testing::PrintToString(r.console);
  EXPECT_TRUE(has("[fake] UpdateAttachmentInfos gave nothing")) << testing::PrintToString(r.console);
  const std::string t = transcript();
  EXPECT_NE(t.find("Failed on: PluginInit"), std::string::npos) << t;
}

TEST_F(IePageTest, ControlFindsTheHelperAndItsMethodsByName) {
  auto draft = dir / "offer.tender";
  // The save dialog is answered with "offer" without an extension, yet the draft is expected as
  // "offer.tender": the extension is added while saving, and the open dialog must name the
  // finished file.
  dialogs("{\"dialog\":\"file-save\",\"answer\":\"" + (dir / "offer").string() + "\"}\n" +
          "{\"dialog\":\"file-open\",\"answer\":\"" + draft.string() + "\"}\n");
  auto r = run(kPage);
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure << testing::PrintToString(r.console);
  // The whole list is compared, so a missing, extra or reordered line fails the test.
  std::vector<std::string> want = {"helper methods unknown before CreatePluginDisp",
                                   "created",
                                   "second CreatePluginDisp refused",
                                   "NoSuchMethod refused",
                                   "SaveDraft gave " + std::string("\"") + draft.string() + "\"",
                                   "LoadProposal gave the saved draft"};
  EXPECT_EQ(scenarioLines(r), want) << testing::PrintToString(r.console);
  EXPECT_TRUE(std::filesystem::exists(draft));
  // Message boxes are how a refusal shows itself in the other tests, so an accepted page must
  // leave none in the transcript.
  EXPECT_EQ(transcript().find("\"dialog\":\"message\""), std::string::npos) << transcript();
}

TEST_F(IePageTest, PageTheHelperRefuses) {
  std::string ok = "{\"dialog\":\"message\",\"answer\":\"ok\"}\n";
  dialogs(ok + ok + ok);
  auto r = run("file://fileserver" + kPage);
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  // The first four lines equal those of an accepted page. The refusal shows only once SaveDraft
  // and LoadProposal are called and give nothing.
  std::vector<std::string> want = {"helper methods unknown before CreatePluginDisp",
                                   "created",
                                   "second CreatePluginDisp refused",
                                   "NoSuchMethod refused",
                                   "SaveDraft gave nothing",
                                   "LoadProposal gave nothing"};
  EXPECT_EQ(scenarioLines(r), want) << testing::PrintToString(r.console);
  std::string t = transcript();
  EXPECT_NE(t.find("Failed on: PluginInit"), std::string::npos) << t;
}

// SetUp has just registered the control, so it is taken away again here; the next test's SetUp
// puts it back.
TEST_F(IePageTest, AControlThatIsNotSafeForScriptingIsNotScripted) {
  // Without the control's registration the class cannot be made; the page sees no plug-in.
  ASSERT_EQ(0, testsupport::run(std::string(BHREGSVR_PATH) + " /s /u /n /i:user " + OCXGATE_PATH).status);
  auto r = run(kPage);
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  EXPECT_EQ(scenarioLines(r), std::vector<std::string>{"no plug-in"});
}

namespace cs = platform::certstore;

// Encodes text for a query value, leaving bare the same characters as JavaScript's
// encodeURIComponent. The loop variable is unsigned because a negative char would be invalid for
// isalnum and would give a wrong index into the digits.
std::string uriComponent(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-_.!~*'()", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low half: a double quote is 0x22 and becomes %22, and the byte 0xC3
      // gives digits 12 and 3, so %C3.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

TEST_F(IePageTest, UploadCallbackFromTheWorkerRunsInThePage) {
  auto pki = tendersite::makePki(testsupport::freshDir("pki"));
  tendersite::trustRoot(pki);
  FILE* f = fopen(pki.vendor.key.c_str(), "r");
  ASSERT_NE(f, nullptr);
  // With neither callback nor passphrase, OpenSSL would ask on the terminal for an encrypted key,
  // so the vendor's key file has to be unencrypted.
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  // The passphrase must equal the answer to the "secret" dialog below, or the upload cannot use
  // the key.
  cs::NewKey key{cs::KeyKind::EncryptedFile, cs::encryptPrivateKey(k, "vendor-pass"), {}};
  EVP_PKEY_free(k);
  cs::addCertificate("My", cs::StoreLocation::CurrentUser, cs::Bytes(pki.vendor.der.begin(), pki.vendor.der.end()),
                     key);
  // These are 14 bytes (8 for "%PDF-1.4", a space, 5 for "offer"), the Size that the proposal
  // below states; change both together.
  testsupport::writeFile(dir / "offer.pdf", "%PDF-1.4 offer");
  tendersite::Site site(pki);
  site.answer("/approvals", "A-17");
  dialogs("{\"dialog\":\"file-save\",\"answer\":\"" + (dir / "offer").string() + "\"}\n" +
          "{\"dialog\":\"file-open\",\"answer\":\"" + (dir / "offer.tender").string() + "\"}\n" +
          "{\"dialog\":\"secret\",\"answer\":\"vendor-pass\"}\n");
  const std::string proposal = R"({"Tender":{"Header":{"Id":5}},"Attachments":[{"Path":)" +
                               tendersite::jsonString((dir / "offer.pdf").string()) + R"(,"Size":14}]})";
  // The Json field holds the proposal as text, not as a nested object, so the proposal is quoted
  // once more as a JSON string.
  const std::string approval = R"({"Id":"A-17","Xml":"<a/>","Html":"<p>a</p>","Type":0,"Json":)" +
                               tendersite::jsonString(proposal) + "}";
  // The site's address and the approval are encoded so that their own special characters cannot
  // split the query; the serial goes in as it is.
  auto r = run("file://" + kPage + "?upload=" + uriComponent(site.url("/approvals")) + "&serial=" +
               pki.vendor.serial + "&approval=" + uriComponent(approval));
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure << testing::PrintToString(r.console);
  auto lines = scenarioLines(r);
  // Stops here on a short list: with one line, size() - 2 would wrap around to a huge index.
  ASSERT_GE(lines.size(), 2u) << testing::PrintToString(r.console);
  EXPECT_EQ(lines[lines.size() - 2], "upload started");
  EXPECT_EQ(lines.back(), "upload callback {\"success\":true,\"data\":\"A-17\"}");
  // The upload runs on a worker that does not end with the page. Waiting here lets it finish
  // before the requests are counted and before the local site is destroyed.
  EXPECT_TRUE(Kel::Bidhaven::WebPagePlugin::WebClientEx::WaitForUploads(std::chrono::seconds(60)));
  ASSERT_EQ(site.received().size(), 1u);
}

}  // namespace
