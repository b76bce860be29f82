// The scenario page run by the NPAPI browser against the real plug-in and the real helper
// component, both registered in the test's private machine root.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "WebPagePlugin/log/Logging.h"
#include "WebPagePlugin/server/Registration.h"
#include "WebPagePlugin/upload/WebClientEx.h"
#include "hosts/NpapiBrowser.h"
#include "platform/certstore/certstore.h"
#include "platform/registry/registry.h"
#include "platform/win/locations.h"
#include "tendersite.h"
#include "test_support.h"

namespace {

const std::string kPage = std::string(BIDHAVEN_SOURCE_DIR) + "/tests/fixtures/pages/plugin-scenario.html";

class NpapiPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string what;
    ASSERT_EQ(Kel::Bidhaven::WebPagePlugin::RegisterHelper(
                  HELPER_LIBRARY, Kel::Bidhaven::WebPagePlugin::RegistrationScope::CurrentUser, {}, &what),
              S_OK)
        << what;
    // NPAPI browsers look for plug-ins under the MozillaPlugins key, where the Path value names
    // the library file. It is written for the current user, like the helper's registration above.
    ASSERT_EQ(platform::registry::writeString(HKEY_CURRENT_USER,
                                              u"Software\\MozillaPlugins\\@bidhaven.example/npgate", u"Path",
                                              platform::registry::utf16(NPGATE_PATH)),
              ERROR_SUCCESS);
    // Drops a prefix list that an earlier test wrote, so each test starts with the plug-in's
    // default prefixes. Removing a file that does not exist is no error.
    std::filesystem::remove(pluginSettings());
    dir = testsupport::freshDir("vendor");
    setenv("BIDHAVEN_UI", "scripted", 1);
    setenv("BIDHAVEN_UI_SCRIPT", (dir / "dialogs.jsonl").c_str(), 1);
    setenv("BIDHAVEN_UI_TRANSCRIPT", (dir / "transcript.jsonl").c_str(), 1);
  }

  // Overwrites the script, so a test that loads several pages can give each its own answers. Each
  // line is one JSON object.
  void dialogs(const std::string& lines) { testsupport::writeFile(dir / "dialogs.jsonl", lines); }
  // Empty text when no transcript file exists, which the test for a refused element relies on.
  std::string transcript() {
    auto p = dir / "transcript.jsonl";
    return std::filesystem::exists(p) ? testsupport::readFile(p) : std::string();
  }
  // The settings file belongs to the folder of the plug-in library. weakly_canonical resolves
  // links and dot parts first, also where part of the path does not exist, and the result then
  // goes through platform::rooted.
  static std::filesystem::path pluginSettings() {
    auto folder = std::filesystem::weakly_canonical(std::filesystem::path(NPGATE_PATH).parent_path());
    return platform::rooted(folder) / "npgate.config";
  }

  hosts::PageResult run(const std::string& address) {
    hosts::PageOptions o;
    o.address = address;
    o.timeout = std::chrono::seconds(20);
    return hosts::npapi::runNpapiPage(o);
  }
  // Keeps only lines that begin with the prefix and cuts its 11 characters, so "[scenario] no
  // plug-in" becomes "no plug-in".
  static std::vector<std::string> scenarioLines(const hosts::PageResult& r) {
    std::vector<std::string> out;
    for (const auto& l : r.console)
      if (l.rfind("[scenario] ", 0) == 0) out.push_back(l.substr(11));
    return out;
  }
  // True only for an equal line, not for one that contains the text.
  static bool printed(const hosts::PageResult& r, const std::string& line) {
    return std::find(r.console.begin(), r.console.end(), line) != r.console.end();
  }

  std::filesystem::path dir;
};

TEST_F(NpapiPageTest, PluginFindsTheHelperAndItsMethodsByName) {
  // The page is offered "offer" in the save dialog and the result must be this name with ".tender"
  // added, both in the page's output and on disk.
  auto draft = dir / "offer.tender";
  dialogs("{\"dialog\":\"file-save\",\"answer\":\"" + (dir / "offer").string() + "\"}\n" +
          "{\"dialog\":\"file-open\",\"answer\":\"" + draft.string() + "\"}\n");
  auto r = run(kPage);
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  std::vector<std::string> want = {"helper methods unknown before CreatePluginDisp",
                                   "created",
                                   "second CreatePluginDisp refused",
                                   "NoSuchMethod refused",
                                   "SaveDraft gave " + std::string("\"") + draft.string() + "\"",
                                   "LoadProposal gave the saved draft"};
  EXPECT_EQ(scenarioLines(r), want);
  EXPECT_TRUE(std::filesystem::exists(draft));
  EXPECT_EQ(transcript().find("\"dialog\":\"message\""), std::string::npos) << transcript();
}

TEST_F(NpapiPageTest, PageOutsideTheAllowedPrefixesGetsNoPlugin) {
  // This one prefix takes the place of the defaults, and the local page's address does not begin
  // with it. The file has to be written before the page runs.
  testsupport::writeFile(pluginSettings(), "http://127.0.0.1\n");
  auto r = run(kPage);
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  EXPECT_TRUE(printed(r, "[browser] the plug-in refused the element (NPError 10)"));
  // The page still runs to its end without the element: it prints this single line and closes, so
  // the outcome above is Closed and not a time-out.
  EXPECT_EQ(scenarioLines(r), std::vector<std::string>{"no plug-in"});
  EXPECT_EQ(transcript(), "") << "the helper was never made";
}

TEST_F(NpapiPageTest, PageThePluginAllowsButTheHelperRefuses) {
  // A file on another machine, let in by a prefix naming that machine: the plug-in starts, the
  // helper's origin check refuses (its host is neither loopback nor the trusted domain).
  testsupport::writeFile(pluginSettings(), "file://fileserver\n");
  std::string ok = "{\"dialog\":\"message\",\"answer\":\"ok\"}\n";
  // Only message boxes are answered. No answer for a save or open dialog is given, since a refused
  // page must not get that far.
  dialogs(ok + ok + ok);
  auto r = run("file://fileserver" + kPage);
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  // Creation succeeds and the helper's methods can be called; the refusal appears in their empty
  // results, not as a failed CreatePluginDisp.
  std::vector<std::string> want = {"helper methods unknown before CreatePluginDisp",
                                   "created",
                                   "second CreatePluginDisp refused",
                                   "NoSuchMethod refused",
                                   "SaveDraft gave nothing",
                                   "LoadProposal gave nothing"};
  EXPECT_EQ(scenarioLines(r), want);
  std::string t = transcript();
  EXPECT_NE(t.find("Failed on: PluginInit"), std::string::npos) << t;
  // The refusal is reported again when a method is called, not just at the start.
  EXPECT_NE(t.find("Failed on: SaveDraft"), std::string::npos) << t;
  EXPECT_EQ(t.find("\"dialog\":\"file-save\""), std::string::npos) << "no dialog for a refused page";
}

// A page on another machine that claims the tender site's address before its <embed>: the
// plug-in and the helper both read the address the browser loaded, and refuse it.
TEST_F(NpapiPageTest, PageThatClaimsTheTenderSitesAddressIsRefused) {
  const std::string address = "file://fileserver" + std::string(BIDHAVEN_SOURCE_DIR) + "/tests/fixtures/pages/fake-location.html";
  auto r = run(address);  // the default prefixes list the tender site, not this machine
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  EXPECT_TRUE(printed(r, "[fake] location " + address)) << testing::PrintToString(r.console);
  // In this first run the plug-in itself turns the page away, so the helper has no part in it and
  // no dialog answers are prepared.
  EXPECT_TRUE(printed(r, "[browser] the plug-in refused the element (NPError 10)"));
  EXPECT_TRUE(printed(r, "[fake] no plug-in"));

  // The second run lets the machine in, so that the helper's own check is what refuses. It passes
  // only if the plug-in reads its settings again after the first run.
  testsupport::writeFile(pluginSettings(), "file://fileserver\n");
  const std::string ok = "{\"dialog\":\"message\",\"answer\":\"ok\"}\n";
  dialogs(ok + ok);
  r = run(address);
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  EXPECT_TRUE(printed(r, "[fake] UpdateAttachmentInfos gave nothing")) << testing::PrintToString(r.console);
  const std::string t = transcript();
  EXPECT_NE(t.find("Failed on: PluginInit"), std::string::npos) << t;
}

// A vendor's "My Tenders" folder, its address written raw or encoded: the plug-in starts and
// the helper accepts the local page.
TEST_F(NpapiPageTest, LocalPageInAFolderWithASpaceGetsTheHelper) {
  // The two bytes are the letter ü in UTF-8, so the path holds both a space and a character
  // outside ASCII.
  const auto folder = dir / "My Tenders" / "\xC3\xBC";
  std::filesystem::create_directories(folder);
  // The script is copied along with the page, so that the copy has it beside it in the new folder.
  // copy_file throws if the target exists, which a fresh folder rules out.
  for (const char* name : {"plugin-scenario.html", "plugin-scenario.js"})
    std::filesystem::copy_file(std::string(BIDHAVEN_SOURCE_DIR) + "/tests/fixtures/pages/" + name, folder / name);
  const std::string raw = "file://" + (folder / "plugin-scenario.html").string();
  // Written out by hand: the space is %20 and the bytes C3 BC are %C3%BC. The part from dir is not
  // encoded, so that path must hold only characters that need no encoding.
  const std::string encoded = "file://" + dir.string() + "/My%20Tenders/%C3%BC/plugin-scenario.html";
  for (const std::string& address : {raw, encoded}) {
    // No answers are given, so just the start of the scenario is checked below and not the results
    // of saving and loading.
    dialogs("");
    auto r = run(address);
    // Both spellings must end as the same encoded address, which is what the browser reports as
    // the page's location.
    EXPECT_EQ(r.location, encoded);
    const auto lines = scenarioLines(r);
    // Guards lines[1]. The line before it is the one about unknown helper methods.
    ASSERT_GE(lines.size(), 2u) << address << testing::PrintToString(r.console);
    EXPECT_EQ(lines[1], "created");
    EXPECT_EQ(transcript().find("Failed on: PluginInit"), std::string::npos) << transcript();
  }
}

}  // namespace

// ---- uploads: the callback comes back from the worker into the page --------------------------

namespace {

namespace cs = platform::certstore;

// Percent-encodes each byte apart from letters, digits and the marks listed below. Text in UTF-8
// is encoded byte by byte, so ü becomes %C3%BC.
std::string uriComponent(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-_.!~*'()", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The upper four bits select the first digit and the lower four the second: "{" is 0x7B, so
      // 7 and 11 give %7B.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Adds what an upload needs to the page fixture: a trusted root, the vendor's certificate with its
// key in the user's store, a file to attach and a running site. Tests set the site's answer and
// the dialogs before they load the page, because the upload starts from within it.
class UploadPageTest : public NpapiPageTest {
 protected:
  void SetUp() override {
    // Has to come first, because it makes the folder that the offer is written to below.
    NpapiPageTest::SetUp();
    pki = tendersite::makePki(testsupport::freshDir("pki"));
    tendersite::trustRoot(pki);
    FILE* f = fopen(pki.vendor.key.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // No passphrase is supplied, so the key file must be unencrypted; it is encrypted anew just
    // below for the store.
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    cs::NewKey key{cs::KeyKind::EncryptedFile, cs::encryptPrivateKey(k, "vendor-pass"), {}};
    // The store entry is made from the encrypted form, so the OpenSSL key is released before the
    // certificate is added.
    EVP_PKEY_free(k);
    cs::addCertificate("My", cs::StoreLocation::CurrentUser, cs::Bytes(pki.vendor.der.begin(), pki.vendor.der.end()),
                       key);
    // 14 bytes, the number pageAddress gives as the attachment's Size.
    testsupport::writeFile(dir / "offer.pdf", "%PDF-1.4 offer");
    site = std::make_unique<tendersite::Site>(pki);
  }
  void TearDown() override {
    // A worker may still be talking to the site, so the site goes only after the uploads end or 60
    // seconds pass. EXPECT rather than ASSERT lets the reset run even when the wait fails.
    EXPECT_TRUE(Kel::Bidhaven::WebPagePlugin::WebClientEx::WaitForUploads(std::chrono::seconds(60)));
    site.reset();
  }

  // The scenario page submitting an approval to `path` of the site.
  std::string pageAddress(const std::string& path, bool closeDuringUpload) {
    const std::string proposal = R"({"Tender":{"Header":{"Id":5}},"Attachments":[{"Path":)" +
                                 tendersite::jsonString((dir / "offer.pdf").string()) + R"(,"Size":14}]})";
    // The proposal becomes a JSON string inside the approval, so its quotes and backslashes are
    // escaped a second time.
    const std::string approval = R"({"Id":"A-17","Xml":"<a/>","Html":"<p>a</p>","Type":0,"Json":)" +
                                 tendersite::jsonString(proposal) + "}";
    // Needs the site and the certificates from SetUp. The closing flag is appended only when
    // wanted, so an ordinary run has no such parameter at all.
    return "file://" + kPage + "?upload=" + uriComponent(site->url(path)) + "&serial=" + pki.vendor.serial +
           "&approval=" + uriComponent(approval) + (closeDuringUpload ? "&closeDuringUpload=1" : "");
  }
  // The entries follow the scenario: save the draft, open it again, then give the key's
  // passphrase, which must match the one used in SetUp.
  void answerDialogs() {
    dialogs("{\"dialog\":\"file-save\",\"answer\":\"" + (dir / "offer").string() + "\"}\n" +
            "{\"dialog\":\"file-open\",\"answer\":\"" + (dir / "offer.tender").string() + "\"}\n" +
            "{\"dialog\":\"secret\",\"answer\":\"vendor-pass\"}\n");
  }
  // Empty when there is no current log file or it does not exist. The error_code form of exists
  // reports a failure as false instead of throwing.
  static std::string logText() {
    auto f = Kel::Bidhaven::WebPagePlugin::Logging::CurrentLogFile();
    std::error_code ec;
    return f && std::filesystem::exists(*f, ec) ? testsupport::readFile(*f) : std::string();
  }

  tendersite::Pki pki;
  std::unique_ptr<tendersite::Site> site;
};

TEST_F(UploadPageTest, CallbackFromTheWorkerRunsInThePage) {
  site->answer("/approvals", "A-17");
  answerDialogs();
  auto r = run(pageAddress("/approvals", false));
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  auto lines = scenarioLines(r);
  // Keeps size() - 2 from wrapping around below zero on a short list.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "upload started");
  EXPECT_EQ(lines.back(), "upload callback {\"success\":true,\"data\":\"A-17\"}");
  // An ASSERT, because the next line reads the first request and would run past the end of an
  // empty list.
  ASSERT_EQ(site->received().size(), 1u);
  EXPECT_EQ(site->received()[0].method, "POST");
}

TEST_F(UploadPageTest, PageClosedWhileAnUploadRunsDropsTheCallback) {
  // The delayed answer keeps the upload running while the page closes; with a quick one the
  // callback could still reach the page.
  site->route("/slow", R"({"delay":2,"body":"A-17"})");
  answerDialogs();
  auto r = run(pageAddress("/slow", true));
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  // "upload started" must be the last line, which shows that no callback line followed it.
  EXPECT_EQ(scenarioLines(r).back(), "upload started");
  // The page and its thread are gone; the upload still finishes and its callback has nowhere
  // to go: it is logged, nothing else happens.
  ASSERT_TRUE(Kel::Bidhaven::WebPagePlugin::WebClientEx::WaitForUploads(std::chrono::seconds(60)));
  EXPECT_EQ(site->received().size(), 1u) << logText() << testing::PrintToString(r.console);
  EXPECT_NE(logText().find("RaiseJsCallback failure"), std::string::npos) << logText();
}

}  // namespace

namespace {

// The program: its exit status says how the page ended, also for a script that never returns.
TEST(NpbrowserProgram, ExitStatusSaysHowThePageEnded) {
  auto dir = testsupport::freshDir("pages");
  // Status 0 stands for a page that closed itself, 1 for a script error and 2 for a time-out,
  // whether the page sits idle or its script loops. Status 3, checked after the loop, is for a
  // call without a page.
  struct Case {
    const char* html;
    const char* timeout;
    int status;
  } cases[] = {
      {"<script>console.log('hi'); close();</script>", "5", 0},
      {"<script>noSuchFunction();</script>", "5", 1},
      {"<script>console.log('waiting');</script>", "0.3", 2},
      {"<script>while (true) {}</script>", "0.3", 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each case its own file, p0.html to p3.html.
    auto page = dir / ("p" + std::to_string(n++) + ".html");
    testsupport::writeFile(page, c.html);
    auto r = testsupport::run(std::string(NPBROWSER_PATH) + " --timeout " + c.timeout + " " + page.string());
    EXPECT_EQ(r.status, c.status) << c.html << "\n" << r.output;
  }
  EXPECT_EQ(testsupport::run(std::string(NPBROWSER_PATH)).status, 3) << "usage";
}

}  // namespace
