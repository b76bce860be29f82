// UploadApproval through the helper's dispatch interface, made as the plug-ins make it and
// called on a page thread that pumps its apartment, against the tender site stand-in (a real
// HTTPS server requiring a client certificate). The browser's host object records the scripts
// it runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WebPagePlugin/BidhavenHelper.h"
#include "WebPagePlugin/Settings.h"
#include "WebPagePlugin/log/Logging.h"
#include "WebPagePlugin/upload/WebClientEx.h"
#include "helper_fixture.h"
#include "tendersite.h"
#include "test_support.h"

using namespace Kel::Bidhaven;
using namespace Kel::Bidhaven::WebPagePlugin;
namespace cs = platform::certstore;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// openPage both hands this to the harness and writes it as TrustedDomain, and the tests build page
// locations and refused upload addresses from it, so the spelling has to stay the same everywhere.
const char* kTrustedDomain = "tenders.example";

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = tendersite::makePki(testsupport::freshDir("pki"));
    tendersite::trustRoot(pki_);
    files_ = testsupport::freshDir("files");
    // The explicit length keeps the zero byte in the middle: built from the bare literal, the
    // string would stop after the 14 bytes of "%PDF-1.4 offer". The 19 bytes are the 18 written
    // here plus the literal's own terminating zero, and they match the Size given in
    // proposalApproval.
    testsupport::writeFile(files_ / "offer.pdf", std::string("%PDF-1.4 offer\0\r\n\xff", 19));
    // The key is stored encrypted, so signing needs a passphrase. It has to be the one openPage
    // scripts as the answer to the secret dialog.
    cs::NewKey key{cs::KeyKind::EncryptedFile, encryptedKey(pki_.vendor), {}};
    cs::addCertificate("My", cs::StoreLocation::CurrentUser, {pki_.vendor.der.begin(), pki_.vendor.der.end()}, key);
  }

  // Uploads go on after UploadApproval has returned. Waiting here, before the fixture's members
  // are destroyed, keeps a late transfer from outliving the site and the harness; a transfer still
  // running after 60 seconds fails the test.
  void TearDown() override { EXPECT_TRUE(WebClientEx::WaitForUploads(seconds(60))); }

  // Reads the identity's PEM key file and returns the same key encrypted under the test
  // passphrase. The caller of PEM_read_PrivateKey owns the key it returns, so it is freed once the
  // encrypted text has been made.
  static std::string encryptedKey(const tendersite::Identity& id) {
    FILE* f = fopen(id.key.c_str(), "r");
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    std::string pem = cs::encryptPrivateKey(k, "vendor-pass");
    EVP_PKEY_free(k);
    return pem;
  }

  // The helper made by a plug-in for a page at this location. The key's passphrase prompt is
  // answered (after the given dialog answers), then `sends` more uploads are confirmed (the key
  // is unlocked by then); a refused page's message box too. The port of a page of this machine
  // is listed, as its administrator would list it.
  void openPage(const std::string& location, bool refused = false, const std::string& dialogs = "",
                const std::string& settings = "", int sends = 0) {
    std::string script = dialogs + "{\"dialog\":\"secret\",\"answer\":\"vendor-pass\"}\n";
    for (int i = 0; i < sends; ++i) script += "{\"dialog\":\"send\",\"answer\":\"send\"}\n";
    openPageWithScript(location, refused, script, settings);
  }

  void openPageWithScript(const std::string& location, bool refused, const std::string& script,
                          const std::string& settings = "") {
    const std::string ports = "8080 " + portOf(location);
    harness_ = std::make_unique<helpertest::HelperHarness>(helpertest::HarnessOptions{
        .location = location,
        .trustedDomain = kTrustedDomain,
        .loopbackPorts = ports,
        .messageBoxAnswers = refused ? 1 : 0,
        .extraDialogScript = script});
    ASSERT_EQ(harness_->createResult(), S_OK);
    // A short stall limit (3 s), so a stalled server fails the test quickly.
    testsupport::writeFile(helpertest::HelperHarness::SettingsPath(),
                           std::string("TrustedDomain = ") + kTrustedDomain + "\nLoopbackPorts = " + ports +
                               "\nUploadConnectMinutes = 0.5\nUploadStallMinutes = 0.05\n" + settings);
  }

  // The port written in an address ("" when none is).
  static std::string portOf(const std::string& url) {
    const size_t start = url.find("://") == std::string::npos ? 0 : url.find("://") + 3;
    const std::string authority = url.substr(start, url.find('/', start) - start);
    const size_t colon = authority.rfind(':');
    return colon == std::string::npos || authority.back() == ']' ? "" : authority.substr(colon + 1);
  }

  // Calls UploadApproval by name through IDispatch on the page thread, as a plug-in does.
  void upload(const Entities::Text& url, const Entities::Text& method, const Entities::Text& serial,
              const Entities::Text& approvalJson, const std::string& callback = "done") {
    // The order is that of UploadApproval's parameters. A std::nullopt text stands for null, which
    // is not the same as an empty string: a null method means POST, an empty one is refused.
    std::vector<platform::com::UniqueVariant> args;
    for (const auto& a : {url, method, serial, approvalJson, Entities::Text(callback)})
      args.push_back(helpertest::Arg(a));
    // S_OK is expected even when the upload is bound to fail, because failures are told to the
    // page through the callback and not through the call's result.
    EXPECT_EQ(harness_->Call("UploadApproval", std::move(args)).hr, S_OK);
  }

  // Counts every script run since the page was opened, not just those of the latest upload.
  size_t count() { return harness_->Host().Scripts().size(); }
  // Returns the list by value, so a result a test holds does not change when further callbacks
  // arrive.
  std::vector<helpertest::RecordingHost::Script> scripts() { return harness_->Host().Scripts(); }

  // Waits (the page thread pumps on its own) until n callbacks have run.
  std::vector<helpertest::RecordingHost::Script> waitForCallbacks(size_t n, seconds limit = seconds(60)) {
    // n is a total since openPage, so a test that already has one callback and starts five more
    // waits for 6. On a timeout the scripts that did arrive are returned; callers therefore assert
    // the size before they index.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (count() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(20));
    return scripts();
  }

  // The approval's Json member is itself JSON text, so quoting happens twice: the path is quoted
  // inside the proposal, then the whole proposal is quoted as one string. The id matters to the
  // outcome, since the site must answer with exactly this text for the upload to succeed.
  std::string proposalApproval(const std::string& id) {
    const std::string proposal = R"({"Tender":{"Header":{"Id":5}},"Attachments":[{"Path":)" +
                                 tendersite::jsonString((files_ / "offer.pdf").string()) + R"(,"Size":19}]})";
    return R"({"Id":)" + tendersite::jsonString(id) + R"(,"Xml":"<a/>","Html":"<p>a</p>","Type":0,"Json":)" +
           tendersite::jsonString(proposal) + "}";
  }

  static std::string logText() { return helpertest::HelperHarness::LogText(); }

  tendersite::Pki pki_;
  // Stays null in a test that needs no server.
  std::unique_ptr<tendersite::Site> site_;
  fs::path files_;
  // Declared last so that it is destroyed first, while the site, the attachment directory and the
  // certificates' files are still there.
  std::unique_ptr<helpertest::HelperHarness> harness_;
};

std::string refusedDestination(const std::string& host) {
  return "Approvals are uploaded only to the page's own site or to the tender site, not to " + host + ".";
}

// The whole callback expected when the site answers with something other than the Id. Trace and
// source are null here, so the text can be compared exactly; for other failures messageOf picks
// out the message alone.
std::string failureScript(const std::string& message) {
  return R"(done({"success":false,"data":{"Message":)" + tendersite::jsonString(message) +
         R"(,"StackTrace":null,"Source":null}}))";
}

// The message of a failure callback (whose trace and source the frame fills in).
std::string messageOf(const std::string& script) {
  // The message is cut from the raw script and stays JSON-escaped, so expected texts must be
  // written with escapes too. A success callback comes back wrapped as "(not a failure: ...)",
  // which lets a test look for it among failure messages.
  const std::string key = R"("Message":")";
  size_t a = script.find(key);
  if (a == std::string::npos) return "(not a failure: " + script + ")";
  a += key.size();
  // Searching for the quote together with the StackTrace key keeps an escaped quote inside the
  // message, as around an attachment's path, from ending it early.
  size_t b = script.find(R"(","StackTrace")", a);
  return script.substr(a, b - a);
}

TEST_F(UploadTest, TheSitesAnswerDecidesTheCallback) {
  site_ = std::make_unique<tendersite::Site>(pki_);
  struct Case {
    const char* path;
    const char* answer;
    int status;
    std::string expected;
  } cases[] = {
      {"/id", "A-17", 200, R"(done({"success":true,"data":"A-17"}))"},
      {"/id-newline", "A-17\r\n", 200, failureScript("A-17\r\n")},
      {"/id-case", "a-17", 200, failureScript("a-17")},
      {"/other", "Rejected: tender closed", 200, failureScript("Rejected: tender closed")},
      {"/bom", "\xEF\xBB\xBF" "A-17", 200, failureScript("\xEF\xBB\xBF" "A-17")},
      {"/empty", "", 200, failureScript("")},
  };
  for (const Case& c : cases) site_->answer(c.path, c.answer, c.status);
  openPage(site_->url("/tender/5"), false, "", "", std::size(cases) - 1);
  size_t n = 0;
  for (const Case& c : cases) {
    upload(site_->url(c.path), std::nullopt, pki_.vendor.serial, proposalApproval("A-17"));
    auto got = waitForCallbacks(++n);
    ASSERT_EQ(got.size(), n) << c.path;
    EXPECT_EQ(got.back().text, c.expected) << c.path;
    EXPECT_EQ(got.back().threadId, harness_->Page().ThreadId()) << "callbacks run on the page thread";
  }
  auto received = site_->received();
  ASSERT_EQ(received.size(), std::size(cases));
  for (const auto& r : received) EXPECT_EQ(r.method, "POST");
}

TEST_F(UploadTest, TheServerGetsTheSignedPackageWithTheVendorsCertificate) {
  site_ = std::make_unique<tendersite::Site>(pki_);
  site_->answer("/final", "A-17");
  site_->route("/submit", R"({"status":307,"location":"/final"})");
  openPage(site_->url("/page.html"));
  upload(site_->url("/submit"), "PUT", pki_.vendor.serial, proposalApproval("A-17"));
  auto got = waitForCallbacks(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, R"(done({"success":true,"data":"A-17"}))");

  auto received = site_->received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].path, "/final");
  for (const auto& r : received) {  // the redirect repeats method and body
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.body, received[0].body);
    EXPECT_EQ(r.clientSubject, pki_.vendor.subject);
    EXPECT_EQ(r.clientCertDer, pki_.vendor.der);
    EXPECT_FALSE(r.hasHeader("Content-Type"));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  }
  // Independent tools: the body is a sound archive whose signature verifies with the
  // vendor's public key over internal.zip, and whose certificate is the vendor's.
  fs::path dir = testsupport::freshDir("check");
  auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  const fs::path body = received[1].bodyFile;
  auto t = testsupport::run("unzip -t " + q(body));
  EXPECT_EQ(t.status, 0) << t.output;
  for (const char* e : {"certificate.cer", "internal.zip", "signatory.sgn"})
    EXPECT_EQ(testsupport::run("unzip -p " + q(body) + " " + e + " > " + q(dir / e)).status, 0) << e;
  EXPECT_EQ(testsupport::readFile(dir / "certificate.cer"), pki_.vendor.der);
  auto pub = testsupport::run("openssl x509 -in " + q(pki_.vendor.cert) + " -pubkey -noout > " + q(dir / "pub.pem"));
  ASSERT_EQ(pub.status, 0) << pub.output;
  auto v = testsupport::run("openssl dgst -sha1 -verify " + q(dir / "pub.pem") + " -signature " +
                            q(dir / "signatory.sgn") + " " + q(dir / "internal.zip"));
  EXPECT_EQ(v.status, 0) << v.output;
  auto inner = testsupport::run("unzip -Z1 " + q(dir / "internal.zip"), false);
  EXPECT_EQ(inner.output, "FILEA-17.html\nFILEA-17.xml\nFILEA-17.json\noffer.pdf\n");
}

TEST_F(UploadTest, TransferFailuresReachThePageWithTheirReason) {
  // The server trusts only certificates below the intermediate: the vendor's is refused.
  site_ = std::make_unique<tendersite::Site>(pki_, tendersite::SiteOptions{.clientCaIsIntermediate = true});
  openPage(site_->url("/"));
  upload(site_->url("/a"), std::nullopt, pki_.vendor.serial, proposalApproval("A-17"));
  auto got = waitForCallbacks(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(messageOf(got[0].text).rfind("The server refused the client certificate. (", 0), 0u) << got[0].text;
  EXPECT_TRUE(site_->received().empty());

  tendersite::Site site(pki_);
  site.answer("/error", "boom", 500);
  site.route("/stall", R"({"stall":true})");
  site.route("/slow", R"({"delay":2,"trickle":0.5,"body":"A-17"})");
  site.route("/busy", R"({"status":503,"body":"maintenance","headers":{"Retry-After":"120"}})");
  // A hop leaves the page's origin only for the tender site: another name of the same server
  // is another origin.
  const std::string foreign = site.url("/a", "localhost");
  site.route("/bounce", R"({"status":307,"location":")" + foreign + R"("})");
  openPage(site.url("/"), false, "", "", 5);
  upload(site.url("/error"), std::nullopt, pki_.vendor.serial, proposalApproval("A-17"));
  upload(site.url("/bounce"), std::nullopt, pki_.vendor.serial, proposalApproval("A-17"));
  upload(site.url("/stall"), std::nullopt, pki_.vendor.serial, proposalApproval("A-17"));
  upload(site.url("/slow"), std::nullopt, pki_.vendor.serial, proposalApproval("A-17"));
  upload(site.url("/busy"), std::nullopt, pki_.vendor.serial, proposalApproval("A-17"));
  got = waitForCallbacks(5);
  ASSERT_EQ(got.size(), 5u);
  std::vector<std::string> messages;
  for (size_t i = 0; i < got.size(); ++i) messages.push_back(messageOf(got[i].text));
  auto has = [&](const std::string& start) {
    for (const auto& m : messages)
      if (m.rfind(start, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has("The server answered with HTTP status 500. (")) << got[1].text;
  EXPECT_TRUE(has("The server stopped responding: nothing was sent or received for 3 seconds. ("));
  EXPECT_TRUE(has("The server redirected the upload to a host that is not allowed. (" + foreign + ")"));
  for (const auto& r : site.received()) EXPECT_NE(r.path, "/a") << "the foreign hop got the package";
  EXPECT_TRUE(has("(not a failure: done({\"success\":true,\"data\":\"A-17\"}))"));
  // The wait the site asks for reaches the page.
  EXPECT_TRUE(has("The server answered with HTTP status 503 and asks to try again after 120 seconds (Retry-After). ("));
  // Every upload's outcome is logged, one record each, none of them as a failure of the call.
  const std::string log = logText();
  auto records = [&](const std::string& level) {
    size_t n = 0;
    for (const auto& line : helpertest::HelperHarness::LogLines())
      n += line.find(" " + level + " [") != std::string::npos &&
           line.find("] BidhavenHelper UploadData Upload to 127.0.0.1:") != std::string::npos;
    return n;
  };
  EXPECT_EQ(records("Error"), 5u) << log;
  EXPECT_EQ(records("Info"), 1u) << log;
  EXPECT_NE(log.find(": HTTP 503, sent "), std::string::npos) << log;
  EXPECT_NE(log.find(" Answer: \"maintenance\""), std::string::npos) << log;
  EXPECT_EQ(log.find("UploadApproval"), std::string::npos) << log;
}

TEST_F(UploadTest, FailuresBeforeTheUploadCallBackInsideTheCallAndSendNothing) {
  site_ = std::make_unique<tendersite::Site>(pki_);
  site_->answer("/a", "A-17");
  openPage("https://" + std::string(kTrustedDomain) + "/");
  // Never reached: each case fails first.
  const std::string url = "https://www." + std::string(kTrustedDomain) + "/a";
  const std::string good = proposalApproval("A-17");
  const std::string missingFile =
      R"({"Id":"A-17","Xml":"<a/>","Html":"<p>a</p>","Type":0,"Json":"{\"Tender\":{\"Header\":{\"Id\":5}},\"Attachments\":[{\"Path\":\"/no/such/file.pdf\"}]}"})";
  const std::string badMethod =
      R"(The HTTP method \"POST \\x0D\\x0AX-Injected: 1\" is not valid: a method has only letters, digits and !#$%&'*+-.^_`|~.)";
  struct Case {
    Entities::Text url, method, serial, approval;
    std::string message;  // the whole message, as JSON writes it
  } cases[] = {
      // On the site's own pages no certificate dialog is offered.
      {url, std::nullopt, std::string(""), good, "Value cannot be null. (Parameter 'certificateSerialNumber')"},
      {url, std::nullopt, std::nullopt, good, "Value cannot be null. (Parameter 'certificateSerialNumber')"},
      {url, std::nullopt, std::string("0BADBAD"), good, "Certificate not found."},
      {url, std::nullopt, pki_.vendor.serial, std::string("{\"Id\":"), "Invalid JSON: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal "
       "(line 1, position 7)"},
      {url, std::nullopt, pki_.vendor.serial, std::string("null"), "Value cannot be null. (Parameter 'approvalJson')"},
      {url, std::nullopt, pki_.vendor.serial, missingFile,
       R"(Could not read the attachment \"/no/such/file.pdf\": The system cannot find the path specified.)"},
      {std::string("not a url"), std::nullopt, pki_.vendor.serial, good, "Invalid URI: Bad scheme"},
      {std::string("https://elsewhere.example/upload"), std::nullopt, pki_.vendor.serial, good,
       refusedDestination("elsewhere.example")},
      {std::string("https://x") + kTrustedDomain + "/upload", std::nullopt, pki_.vendor.serial, good,
       refusedDestination(std::string("x") + kTrustedDomain)},
      {std::string("http://www.") + kTrustedDomain + "/upload", std::nullopt, pki_.vendor.serial, good,
       refusedDestination(std::string("www.") + kTrustedDomain)},
      // This machine is no tender site, whichever of its ports listens.
      {site_->url("/a"), std::nullopt, pki_.vendor.serial, good, refusedDestination("127.0.0.1")},
      {std::string("ftp://localhost/approvals"), std::nullopt, pki_.vendor.serial, good, refusedDestination("localhost")},
      // Only null means POST: an empty method is refused like one that would write a header.
      {url, std::string(""), pki_.vendor.serial, good, "The HTTP method is empty; a method is a word such as POST."},
      {url, std::string("POST \r\nX-Injected: 1"), pki_.vendor.serial, good, badMethod},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    upload(c.url, c.method, c.serial, c.approval);
    // Inside the call: the callback has run before it returned, without pumping.
    ASSERT_EQ(count(), ++n) << c.message;
    const std::string text = scripts().back().text;
    EXPECT_EQ(text.rfind(R"(done({"success":false,"data":{"Message":)", 0), 0u) << text;
    EXPECT_EQ(messageOf(text), c.message) << text;
  }
  EXPECT_TRUE(WebClientEx::WaitForUploads(seconds(5)));
  EXPECT_EQ(WebClientEx::UploadsInFlight(), 0);
  EXPECT_TRUE(site_->received().empty());
  const std::string log = logText();
  EXPECT_NE(log.find("UploadApproval - Certificate not found"), std::string::npos) << log;
  size_t errors = 0;
  const std::string record = "BidhavenHelper Error UploadApproval";
  for (size_t p = log.find(record); p != std::string::npos; p = log.find(record, p + 1)) ++errors;
  EXPECT_EQ(errors, std::size(cases)) << log;
}

// Without a serial number a page of this machine gets the certificate dialog, as if it had
// called SelectCertificate: the choice is used; a cancel leaves the serial missing; a dialog
// that fails is reported as SelectCertificate reports it, and the serial is missing too.
struct FallbackCase {
  // Also becomes the last part of the test's name, where googletest accepts only letters, digits
  // and underscores.
  const char* label;
  Entities::Text serial;    // what the page passes: null or empty
  std::string dialog;       // the certificate dialog's answer ("$serial": the vendor's)
  // When true, the failure is shown in a message box, and the script needs one more answer for it.
  bool dialogFails = false;
};

// googletest finds this by argument-dependent lookup and prints the label for the parameter;
// without it the struct would be shown as raw bytes.
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.label; }

// UploadTest already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class CertificateFallback : public UploadTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(CertificateFallback, OnAPageOfThisMachine) {
  const FallbackCase& c = GetParam();
  const bool chosen = c.dialog.find("$serial") != std::string::npos;
  std::string dialog = c.dialog;
  if (chosen) dialog.replace(dialog.find("$serial"), 7, pki_.vendor.serial);
  site_ = std::make_unique<tendersite::Site>(pki_);
  site_->answer("/a", "A-17");
  openPage(site_->url("/tender.html"), false,
           dialog + "\n" + (c.dialogFails ? "{\"dialog\":\"message\",\"answer\":\"ok\"}\n" : ""));
  upload(site_->url("/a"), std::nullopt, c.serial, proposalApproval("A-17"));

  const std::string log = logText();
  const auto boxes = harness_->MessageBoxes();
  if (chosen) {
    auto got = waitForCallbacks(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, R"(done({"success":true,"data":"A-17"}))");
    auto received = site_->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].clientCertDer, pki_.vendor.der);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(log.find("BidhavenHelper Error"), std::string::npos) << log;
    return;
  }
  // Inside the call, and nothing sent.
  ASSERT_EQ(count(), 1u);
  EXPECT_EQ(messageOf(scripts()[0].text), "Value cannot be null. (Parameter 'certificateSerialNumber')");
  EXPECT_TRUE(WebClientEx::WaitForUploads(seconds(30)));
  EXPECT_TRUE(site_->received().empty());
  EXPECT_NE(log.find("BidhavenHelper Error UploadApproval"), std::string::npos) << log;
  if (c.dialogFails) {
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.rfind("Failed on: SelectCertificate\r\n", 0), 0u) << boxes[0].text;
    EXPECT_EQ(boxes[0].caption, "Error on client component");
    EXPECT_NE(log.find("BidhavenHelper Error SelectCertificate"), std::string::npos) << log;
  } else {
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(log.find("SelectCertificate"), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dialog, CertificateFallback,
    ::testing::Values(FallbackCase{"ChosenCertificateIsUsed", std::nullopt, R"({"dialog":"certificate","serial":"$serial"})"},
                      FallbackCase{"Cancelled", std::string(""), R"({"dialog":"certificate","cancel":true})"},
                      // A serial the dialog does not list makes the dialog fail.
                      FallbackCase{"DialogFails", std::nullopt, R"({"dialog":"certificate","serial":"0BADBAD"})", true}),
    [](const auto& info) { return std::string(info.param.label); });

// The answer limit comes from the settings; past it the page hears why, and nothing more is read.
TEST_F(UploadTest, TheSitesAnswerIsReadUpToTheSetLimit) {
  site_ = std::make_unique<tendersite::Site>(pki_);
  site_->answer("/long", "A-17" + std::string(2048, ' '));
  site_->answer("/1k", std::string(1024, 'k'));
  openPage(site_->url("/"), false, "", "UploadAnswerMaxKiB = 2\n", 1);
  upload(site_->url("/long"), std::nullopt, pki_.vendor.serial, proposalApproval("A-17"));
  upload(site_->url("/1k"), std::nullopt, pki_.vendor.serial, proposalApproval("A-17"));
  auto got = waitForCallbacks(2);
  ASSERT_EQ(got.size(), 2u);
  // In either order: the 1 KiB answer read whole (and not the Id), the longer one refused.
  EXPECT_THAT((std::vector<std::string>{messageOf(got[0].text), messageOf(got[1].text)}),
              ::testing::UnorderedElementsAre(
                  std::string(1024, 'k'),
                  "The server's answer is longer than 2 KiB, the most an upload reads. (more than 2048 bytes arrived)"));
}

// Runs without the fixture, since reading a settings file needs no page or server.
TEST(UploadSettings, TheAnswerLimitIsAWholeNumberOfKiB) {
  const fs::path file = testsupport::freshDir("settings") / HelperSettings::FileName;
  struct Case {
    const char* value;
    // 0 can serve as the mark for "refused" because the value 0 is itself out of range. The table
    // takes both ends, 1 and 65536, and the first value beyond each; the 20-digit number does not
    // fit in 64 bits and must be refused, not wrapped round to a small one.
    size_t kib;  // 0: refused
  } cases[] = {{"1", 1}, {"64", 64}, {" 65536 ", 65536}, {"0", 0},  {"65537", 0}, {"1.5", 0},
               {"-1", 0}, {"64k", 0},  {"", 0},          {"0x40", 0}, {"99999999999999999999", 0}};
  for (const Case& c : cases) {
    testsupport::writeFile(file, std::string("UploadAnswerMaxKiB = ") + c.value + "\n");
    if (c.kib == 0) {
      // Caught by hand so that the message can be checked as well. An exception of another type is
      // not caught here and fails the test.
      try {
        HelperSettings::ReadFrom(file);
        ADD_FAILURE() << "accepted \"" << c.value << "\"";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("UploadAnswerMaxKiB must be a whole number of KiB from 1 to 65536"),
                  std::string::npos)
            << e.what();
      }
    } else {
      EXPECT_EQ(HelperSettings::ReadFrom(file).UploadAnswerMaxKiB, c.kib) << c.value;
    }
  }
  // With the setting left out of the file, the limit is 64 KiB.
  testsupport::writeFile(file, "TrustedDomain = tenders.example\n");
  EXPECT_EQ(HelperSettings::ReadFrom(file).UploadAnswerMaxKiB, 64u);
}

// A page of this machine uploads only to its own origin (scheme, host and port): another
// listener on the machine, the same server under another name or scheme, or any site gets
// nothing. The call fails before the package is built: the key's passphrase is never asked.
TEST_F(UploadTest, APageOfThisMachineUploadsOnlyToItsOwnOrigin) {
  site_ = std::make_unique<tendersite::Site>(pki_);
  site_->answer("/a", "A-17");
  tendersite::Site listener(pki_);  // what the page would rather send the vendor's files to
  listener.answer("/steal", "A-17");
  openPage(site_->url("/tender.html"));
  struct Case {
    std::string url;
    std::string host;
  } cases[] = {
      {listener.url("/steal"), "127.0.0.1"},
      {site_->url("/a", "localhost"), "localhost"},
      {"http://127.0.0.1:" + std::to_string(site_->port()) + "/a", "127.0.0.1"},
      {"https://elsewhere.example/upload", "elsewhere.example"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    upload(c.url, std::nullopt, pki_.vendor.serial, proposalApproval("A-17"));
    ASSERT_EQ(count(), ++n) << c.url;  // inside the call
    EXPECT_EQ(messageOf(scripts().back().text), refusedDestination(c.host)) << c.url;
  }
  EXPECT_TRUE(WebClientEx::WaitForUploads(seconds(5)));
  EXPECT_TRUE(listener.received().empty());
  EXPECT_TRUE(site_->received().empty());
  const fs::path transcript = helpertest::HelperHarness::TranscriptPath();
  if (fs::exists(transcript)) {
    EXPECT_EQ(testsupport::readFile(transcript).find("secret"), std::string::npos) << "the key was asked for";
  }

  // Its own origin works.
  upload(site_->url("/a"), std::nullopt, pki_.vendor.serial, proposalApproval("A-17"));
  auto got = waitForCallbacks(n + 1);
  ASSERT_EQ(got.size(), n + 1);
  EXPECT_EQ(got.back().text, R"(done({"success":true,"data":"A-17"}))");
  EXPECT_EQ(site_->received().size(), 1u);
}

TEST(UploadSettings, LoopbackPortsListsPortNumbers) {
  const fs::path file = testsupport::freshDir("settings") / HelperSettings::FileName;
  struct Case {
    const char* value;
    std::vector<std::uint16_t> ports;
    bool refused = false;
  } cases[] = {
      {"8443", {8443}},
      {"8080, 8443", {8080, 8443}},
      {"1 65535\t80,,443", {1, 65535, 80, 443}},
      {"", {}},
      {"0", {}, true},
      {"65536", {}, true},
      {"8080;8443", {}, true},
      {"-1", {}, true},
      {"80a", {}, true},
      {"99999999999999999999", {}, true},
  };
  for (const Case& c : cases) {
    testsupport::writeFile(file, std::string("LoopbackPorts = ") + c.value + "\n");
    if (c.refused) {
      try {
        HelperSettings::ReadFrom(file);
        ADD_FAILURE() << "accepted \"" << c.value << "\"";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("LoopbackPorts must list port numbers from 1 to 65535"),
                  std::string::npos)
            << e.what();
      }
    } else {
      EXPECT_EQ(HelperSettings::ReadFrom(file).LoopbackPorts, c.ports) << c.value;
    }
  }
  testsupport::writeFile(file, "TrustedDomain = tenders.example\n");
  EXPECT_TRUE(HelperSettings::ReadFrom(file).LoopbackPorts.empty());
}

// A page from a foreign origin still gets a helper object, as openPage asserts, but an upload
// through it fails inside the call with the general loading message. No site is made, since
// nothing should be sent.
TEST_F(UploadTest, ARefusedPageGetsTheOriginMessage) {
  openPage("https://evil.example/", true);
  ASSERT_EQ(harness_->MessageBoxes().size(), 1u);  // PluginInit's
  upload("https://localhost/a", std::nullopt, pki_.vendor.serial, proposalApproval("A-17"));
  ASSERT_EQ(count(), 1u);
  EXPECT_EQ(messageOf(scripts()[0].text), "Unexpected exception loading plugin");
}

TEST_F(UploadTest, TenUploadsInFlightEachCallBackOnce) {
  site_ = std::make_unique<tendersite::Site>(pki_);
  site_->route("/a", R"({"delay":1,"body":"A-17"})");
  openPage(site_->url("/"), false, "", "", 9);
  for (int i = 0; i < 10; ++i)
    upload(site_->url("/a"), std::nullopt, pki_.vendor.serial, proposalApproval("A-17"), "cb" + std::to_string(i));
  EXPECT_LT(count(), 10u);  // the calls returned before the transfers ended
  auto got = waitForCallbacks(10);
  EXPECT_TRUE(WebClientEx::WaitForUploads(seconds(30)));
  got = scripts();
  ASSERT_EQ(got.size(), 10u);
  std::vector<std::string> sorted;
  for (const auto& s : got) sorted.push_back(s.text);
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(sorted[static_cast<size_t>(i)], "cb" + std::to_string(i) + R"(({"success":true,"data":"A-17"}))");
  EXPECT_EQ(site_->received().size(), 10u);
}

// Before the key signs, the vendor sees the host and every file with its size, and a file not
// chosen through this page's dialogs (nor in a draft opened here) is marked. Cancelling, at
// the passphrase prompt or at the confirmation shown once the key is unlocked, builds, signs
// and sends nothing and tells the page so; accepting either way uploads.
TEST_F(UploadTest, TheVendorSeesHostAndFilesBeforeSigningAndMayCancel) {
  site_ = std::make_unique<tendersite::Site>(pki_);
  for (const char* id : {"A-1", "A-2", "A-3", "A-4"}) site_->answer(std::string("/") + id, id);
  // Every package built leaves a copy in d:\logs: what is not there was never built.
  const fs::path drive = testsupport::freshDir("drive-d");
  fs::create_directories(drive / "logs");
  setenv("BIDHAVEN_DRIVES", ("d=" + drive.string()).c_str(), 1);
  testsupport::writeFile(files_ / "picked.pdf", std::string(2000, 'p'));
  testsupport::writeFile(files_ / "drafted.pdf", std::string(3000, 'd'));
  const std::string draft = R"({"Attachments":[{"Path":)" + tendersite::jsonString((files_ / "drafted.pdf").string()) +
                            R"(,"Size":3000}]})";
  testsupport::writeFile(files_ / "saved.tender", "\xEF\xBB\xBF" + draft);
  const std::string fileOpen = R"({"dialog":"file-open","answer":)";
  openPageWithScript(site_->url("/page.html"), false,
                     fileOpen + tendersite::jsonString((files_ / "picked.pdf").string()) + "}\n" +
                         fileOpen + tendersite::jsonString((files_ / "saved.tender").string()) + "}\n" +
                         R"({"dialog":"secret","cancel":true})" "\n"
                         R"({"dialog":"secret","answer":"vendor-pass"})" "\n"
                         R"({"dialog":"send","cancel":true})" "\n"
                         R"({"dialog":"send","answer":"send"})" "\n");
  std::vector<platform::com::UniqueVariant> dialogArgs;
  dialogArgs.push_back(helpertest::Arg(std::string("Attach")));
  dialogArgs.push_back(helpertest::Arg(std::string("PDF|*.pdf")));
  ASSERT_TRUE(harness_->Call("OpenFileDialog", std::move(dialogArgs)).text);
  ASSERT_TRUE(harness_->Call("LoadProposal").text);

  // The picked file, the draft's file under another spelling of its path, and one the page
  // added on its own.
  auto approval = [&](const std::string& id) {
    const std::string attachments = std::string("[") + R"({"Path":)" + tendersite::jsonString((files_ / "picked.pdf").string()) +
                                    R"(},{"Path":)" + tendersite::jsonString((files_ / "." / "drafted.pdf").string()) +
                                    R"(},{"Path":)" + tendersite::jsonString((files_ / "offer.pdf").string()) + "}]";
    const std::string proposal = R"({"Tender":{"Header":{"Id":5}},"Attachments":)" + attachments + "}";
    return R"({"Id":")" + id + R"(","Xml":"<a/>","Html":"<p>a</p>","Type":0,"Json":)" +
           tendersite::jsonString(proposal) + "}";
  };
  const std::string cancelled = R"(The submission was cancelled; nothing was signed or sent.)";
  upload(site_->url("/A-1"), std::nullopt, pki_.vendor.serial, approval("A-1"));
  ASSERT_EQ(count(), 1u);  // inside the call
  EXPECT_EQ(messageOf(scripts()[0].text), cancelled);
  upload(site_->url("/A-2"), std::nullopt, pki_.vendor.serial, approval("A-2"));
  waitForCallbacks(2);
  upload(site_->url("/A-3"), std::nullopt, pki_.vendor.serial, approval("A-3"));
  ASSERT_EQ(count(), 3u);
  EXPECT_EQ(messageOf(scripts()[2].text), cancelled);
  upload(site_->url("/A-4"), std::nullopt, pki_.vendor.serial, approval("A-4"));
  auto got = waitForCallbacks(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].text, R"(done({"success":true,"data":"A-2"}))");
  EXPECT_EQ(got[3].text, R"(done({"success":true,"data":"A-4"}))");
  EXPECT_EQ(got[0].text.rfind(R"(done({"success":false,)", 0), 0u) << got[0].text;

  const auto received = site_->received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].path, "/A-2");
  EXPECT_EQ(received[1].path, "/A-4");
  std::vector<std::string> built;
  for (const auto& e : fs::directory_iterator(drive / "logs")) built.push_back(e.path().filename().string());
  std::sort(built.begin(), built.end());
  EXPECT_EQ(built, (std::vector<std::string>{"A-2_5.zip", "A-4_5.zip"}));

  // What the vendor was shown: the two prompts, then the two confirmations.
  const nlohmann::json files = nlohmann::json::array({
      {{"name", "picked.pdf"}, {"path", (files_ / "picked.pdf").string()}, {"size", 2000}, {"chosenHere", true}},
      {{"name", "drafted.pdf"}, {"path", (files_ / "." / "drafted.pdf").string()}, {"size", 3000}, {"chosenHere", true}},
      {{"name", "offer.pdf"}, {"path", (files_ / "offer.pdf").string()}, {"size", 19}, {"chosenHere", false}},
  });
  std::vector<nlohmann::json> shown;
  std::istringstream transcript(testsupport::readFile(helpertest::HelperHarness::TranscriptPath()));
  for (std::string line; std::getline(transcript, line);) {
    nlohmann::json r = nlohmann::json::parse(line);
    if (r["dialog"] == "secret" || r["dialog"] == "send") shown.push_back(r);
  }
  ASSERT_EQ(shown.size(), 4u);
  const char* kinds[] = {"secret", "secret", "send", "send"};
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i]["dialog"], kinds[i]);
    EXPECT_EQ(shown[i]["host"], "127.0.0.1");
    EXPECT_EQ(shown[i]["files"], files) << shown[i].dump();
  }
  EXPECT_EQ(shown[0]["cancelled"], true);
  EXPECT_EQ(shown[1]["secretGiven"], true);
  EXPECT_EQ(shown[2]["cancelled"], true);
  EXPECT_EQ(shown[3]["answer"], "send");

  // A cancel is the vendor's choice, not a fault.
  const std::string log = logText();
  size_t infos = 0;
  for (const auto& line : helpertest::HelperHarness::LogLines())
    if (line.find(" Info [") != std::string::npos && line.find("cancelled by the vendor") != std::string::npos) ++infos;
  EXPECT_EQ(infos, 2u) << log;
  EXPECT_EQ(log.find("Error UploadApproval"), std::string::npos) << log;
  unsetenv("BIDHAVEN_DRIVES");
}

// With the summary at stake, a confirmation that cannot be shown sends nothing.
TEST_F(UploadTest, AConfirmationThatCannotBeShownSendsNothing) {
  site_ = std::make_unique<tendersite::Site>(pki_);
  site_->answer("/a", "A-17");
  openPage(site_->url("/page.html"));  // one passphrase answer, no confirmation
  upload(site_->url("/a"), std::nullopt, pki_.vendor.serial, proposalApproval("A-17"));
  waitForCallbacks(1);
  upload(site_->url("/a"), std::nullopt, pki_.vendor.serial, proposalApproval("A-17"));
  ASSERT_EQ(count(), 2u);  // inside the call
  EXPECT_EQ(messageOf(scripts()[1].text).rfind("The submission cannot be confirmed, so nothing was signed or sent: ", 0), 0u)
      << scripts()[1].text;
  EXPECT_TRUE(WebClientEx::WaitForUploads(seconds(30)));
  EXPECT_EQ(site_->received().size(), 1u);
}

TEST_F(UploadTest, PluginTermDuringAnUploadDropsItsCallback) {
  site_ = std::make_unique<tendersite::Site>(pki_);
  site_->route("/a", R"({"delay":2,"body":"A-17"})");
  openPage(site_->url("/"));
  upload(site_->url("/a"), std::nullopt, pki_.vendor.serial, proposalApproval("A-17"));
  EXPECT_EQ(harness_->Call("PluginTerm").hr, S_OK);
  ASSERT_TRUE(WebClientEx::WaitForUploads(seconds(60)));
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(site_->received().size(), 1u);  // the transfer was not cancelled
  EXPECT_NE(logText().find("RaiseJsCallback failure"), std::string::npos) << logText();
}

}  // namespace
