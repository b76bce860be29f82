#include "page_scenario.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "WebPagePlugin/log/Logging.h"
#include "WebPagePlugin/server/Registration.h"
#include "WebPagePlugin/upload/WebClientEx.h"
#include "test_support.h"

namespace pagescenario {

namespace {

// Makes text fit for a query value: letters, digits and the listed marks stay, and other bytes
// become a percent sign and two hex digits, so "/" (0x2F) turns into %2F. The unsigned type keeps
// bytes above 127 from becoming negative indexes.
std::string uriComponent(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-_.!~*'()", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. With "/tmp/v" for "{dir}", "{dir}/offer" becomes "/tmp/v/offer" and the next
// search starts at 6. The text to find must not be empty, or the loop would not end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference.
const std::string& pagesDir() {
  static const std::string dir = std::string(BIDHAVEN_SOURCE_DIR) + "/tests/fixtures/pages";
  return dir;
}

// ---- the page server --------------------------------------------------------------------------

PageServer::PageServer() {
  // Prints its port once it listens; ends when its standard input closes.
  const char* script =
      "import functools, http.server, sys, threading\n"
      "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
      "    def log_message(self, *args): pass\n"
      "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Quiet, directory=sys.argv[1]))\n"
      "print('PORT', s.server_address[1], flush=True)\n"
      "threading.Thread(target=s.serve_forever, daemon=True).start()\n"
      "sys.stdin.read()\n";
  const auto started = testsupport::startServer({"python3", "-c", script, pagesDir()}, "page server");
  pid_ = started.pid;
  stdinFd_ = started.stdinFd;
  port_ = started.port;
}

PageServer::~PageServer() {
  if (stdinFd_ >= 0) close(stdinFd_);
  if (pid_ > 0) {
    int st;
    waitpid(pid_, &st, 0);
  }
}

std::string PageServer::url(const std::string& file) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + file;
}

// ---- the fixture ------------------------------------------------------------------------------

void PageTest::SetUp() {
  std::string what;
  ASSERT_EQ(Kel::Bidhaven::WebPagePlugin::RegisterHelper(
                HELPER_LIBRARY, Kel::Bidhaven::WebPagePlugin::RegistrationScope::CurrentUser, {}, &what),
            S_OK)
      << what;
  dir = testsupport::freshDir("vendor");
  setenv("BIDHAVEN_UI", "scripted", 1);
  setenv("BIDHAVEN_UI_SCRIPT", (dir / "dialogs.jsonl").c_str(), 1);
  setenv("BIDHAVEN_UI_TRANSCRIPT", (dir / "transcript.jsonl").c_str(), 1);
  browser.install();
  // The tender site of these tests is this machine under the name localhost (the stand-in site
  // serves only uploads); loopback pages get the helper on no port until a test lists one.
  testsupport::writeHelperSettings("", "localhost");
}

void PageTest::TearDown() {
  // Only prepareUpload makes a site, so without one there is no upload to wait for.
  if (!site) return;
  EXPECT_TRUE(Kel::Bidhaven::WebPagePlugin::WebClientEx::WaitForUploads(std::chrono::seconds(60)));
  // The site may go only after the wait, since a running upload still needs its answer.
  site.reset();
}

hosts::PageResult PageTest::run(const std::string& address) {
  hosts::PageOptions o;
  o.address = address;
  o.timeout = browser.timeout;
  return browser.runPage(o);
}

void PageTest::dialogs(const std::string& lines) { testsupport::writeFile(dir / "dialogs.jsonl", lines); }

std::string PageTest::transcript() {
  auto p = dir / "transcript.jsonl";
  return std::filesystem::exists(p) ? testsupport::readFile(p) : std::string();
}

std::vector<std::string> PageTest::scenarioLines(const hosts::PageResult& r) {
  std::vector<std::string> out;
  for (const auto& l : r.console)
    if (l.rfind("[scenario] ", 0) == 0) out.push_back(l.substr(11));
  return out;
}

bool PageTest::printed(const hosts::PageResult& r, const std::string& line) {
  return std::find(r.console.begin(), r.console.end(), line) != r.console.end();
}

// Needs the folder that SetUp made. The site is created from the certificates, and the passphrase
// must equal the one the upload rows answer in the "secret" dialog.
void PageTest::prepareUpload() {
  pki = tendersite::makePki(testsupport::freshDir("pki"));
  tendersite::trustRoot(pki);
  tendersite::addToMy(pki.vendor, "vendor-pass");
  testsupport::writeFile(dir / "offer.pdf", "%PDF-1.4 offer");
  site = std::make_unique<tendersite::Site>(pki);
}

std::string PageTest::uploadAddress(const std::string& path, bool closeDuringUpload) {
  const std::string proposal = R"({"Tender":{"Header":{"Id":5}},"Attachments":[{"Path":)" +
                               tendersite::jsonString((dir / "offer.pdf").string()) + R"(,"Size":14}]})";
  const std::string approval = R"({"Id":"A-17","Xml":"<a/>","Html":"<p>a</p>","Type":0,"Json":)" +
                               tendersite::jsonString(proposal) + "}";
  return "plugin-scenario.html?upload=" + uriComponent(site->url(path, "localhost")) +
         "&serial=" + pki.vendor.serial + "&approval=" + uriComponent(approval) +
         (closeDuringUpload ? "&closeDuringUpload=1" : "");
}

std::string PageTest::logText() {
  // The result is tested before it is dereferenced, as there may be no current log file; the text
  // is then empty.
  auto f = Kel::Bidhaven::WebPagePlugin::Logging::CurrentLogFile();
  std::error_code ec;
  return f && std::filesystem::exists(*f, ec) ? testsupport::readFile(*f) : std::string();
}

// ---- the table --------------------------------------------------------------------------------

namespace {

// Ends with a newline, so entries can be joined with +: three of them answer three message boxes.
const std::string kOk = R"({"dialog":"message","answer":"ok"})"
                        "\n";
// The placeholder is filled in when the row runs, since the folder is not known yet. The save
// answer has no extension, but the file to open does, because saving adds it.
const std::string kSaveAndLoad = R"({"dialog":"file-save","answer":"{dir}/offer"})"
                                 "\n"
                                 R"({"dialog":"file-open","answer":"{dir}/offer.tender"})"
                                 "\n";
// What the scenario page prints first once it has the shim, whether or not the helper later
// refuses it.
const std::vector<std::string> kConnected = {"helper methods unknown before CreatePluginDisp", "created",
                                             "second CreatePluginDisp refused", "NoSuchMethod refused"};

// Works on a copy, so the shared start stays unchanged: two more lines give a list of six.
std::vector<std::string> connectedThen(std::vector<std::string> more) {
  std::vector<std::string> lines = kConnected;
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

std::vector<PageRow> rows() {
  return {
      // The shim finds the helper and its methods by name; the draft is saved and loaded back.
      {.name = "FindsTheHelperAndItsMethodsByName",
       .page = "plugin-scenario.html",
       .dialogs = kSaveAndLoad,
       .lines = connectedThen({"SaveDraft gave \"{dir}/offer.tender\"", "LoadProposal gave the saved draft"}),
       .transcriptLacks = {"\"dialog\":\"message\""},
       .filesMade = {"{dir}/offer.tender"}},
      // A file on another machine, let in by the shim: the helper's origin check refuses it (its
      // host is neither loopback nor the trusted domain), and says so; no dialog of its own.
      {.name = "PageTheHelperRefuses",
       .page = "plugin-scenario.html",
       .served = Served::OtherMachine,
       .dialogs = kOk + kOk + kOk,
       .lines = connectedThen({"SaveDraft gave nothing", "LoadProposal gave nothing"}),
       .transcriptHas = {"Failed on: PluginInit", "Failed on: SaveDraft"},
       .transcriptLacks = {"\"dialog\":\"file-save\""}},
      // A page on another machine that claims the tender site's address before its element:
      // the shim's host object answers from the address the browser loaded, so the helper
      // refuses the page.
      {.name = "PageThatClaimsTheTenderSitesAddressIsRefused",
       .page = "fake-location.html",
       .served = Served::OtherMachine,
       .dialogs = kOk + kOk,
       .printed = {"[fake] location {address}", "[fake] UpdateAttachmentInfos gave nothing"},
       .transcriptHas = {"Failed on: PluginInit"}},
      // The upload's callback comes back from the worker into the page.
      {.name = "UploadCallbackFromTheWorkerRunsInThePage",
       .page = "plugin-scenario.html",
       .dialogs = kSaveAndLoad + R"({"dialog":"secret","answer":"vendor-pass"})" + "\n",
       .lines = connectedThen({"SaveDraft gave \"{dir}/offer.tender\"", "LoadProposal gave the saved draft",
                               "upload started", "upload callback {\"success\":true,\"data\":\"A-17\"}"}),
       // The passphrase prompt showed where the package went and what it carried.
       .transcriptHas = {R"("dialog":"secret")", R"("host":"localhost")", R"("name":"offer.pdf")"},
       .upload = Upload::Answered},
      // The page and its thread are gone; the upload still finishes and its callback has
      // nowhere to go: it is logged, nothing else happens.
      {.name = "PageClosedWhileAnUploadRunsDropsTheCallback",
       .page = "plugin-scenario.html",
       .dialogs = kSaveAndLoad + R"({"dialog":"secret","answer":"vendor-pass"})" + "\n",
       .lines = connectedThen({"SaveDraft gave \"{dir}/offer.tender\"", "LoadProposal gave the saved draft",
                               "upload started"}),
       .upload = Upload::PageClosesFirst},
      // A local program serves the page (a site could send the vendor's tab there): on a port
      // the administrator did not list the helper refuses it, before any dialog of its own.
      {.name = "PageOnALoopbackPortNotListedIsRefused",
       .page = "plugin-scenario.html",
       .served = Served::UnlistedPort,
       .dialogs = kOk + kOk + kOk,
       .lines = connectedThen({"SaveDraft gave nothing", "LoadProposal gave nothing"}),
       .transcriptHas = {"Failed on: PluginInit", "Failed on: SaveDraft"},
       .transcriptLacks = {"\"dialog\":\"file-save\""}},
      // A page on a listed port uploads only to its own origin: the site, elsewhere, gets
      // nothing, the key is never asked for, and the page hears why at once (with no place in
      // the sources in its trace).
      {.name = "UploadToAnotherOriginIsRefused",
       .page = "plugin-scenario.html",
       .served = Served::ListedPort,
       .dialogs = kSaveAndLoad,
       .lines = connectedThen(
           {"SaveDraft gave \"{dir}/offer.tender\"", "LoadProposal gave the saved draft",
            "upload callback {\"success\":false,\"data\":{\"Message\":\"Approvals are uploaded only to the page's own "
            "site or to the tender site, not to 127.0.0.1.\",\"StackTrace\":\"   at "
            "Kel.Bidhaven.WebPagePlugin.BidhavenHelper.UploadApproval\",\"Source\":\"Kel.Bidhaven.WebPagePlugin\"}}",
            "upload started"}),
       .transcriptLacks = {"\"dialog\":\"secret\""},
       .upload = Upload::ToAnotherOrigin},
  };
}

}  // namespace

// Each case keeps a pointer to the browser, so the browser must outlive the tests. rows() builds a
// new table on each call, which is why its rows can be moved out.
std::vector<PageCase> cases(const PageBrowser& browser) {
  std::vector<PageCase> out;
  for (auto& row : rows()) out.push_back({&browser, std::move(row)});
  return out;
}

// The name becomes part of the test's name, where gtest accepts only letters, digits and
// underscores and no duplicates.
std::string caseName(const ::testing::TestParamInfo<PageCase>& info) { return info.param.row.name; }

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.row.name; }

// ---- running a row ----------------------------------------------------------------------------

void PageScenario::SetUp() {
  PageTest::SetUp();
  // A failed ASSERT in the base SetUp leaves only that function, so without this check the upload
  // would be prepared even though the folder may not have been made.
  if (HasFatalFailure()) return;
  if (GetParam().row.upload != Upload::None) prepareUpload();
}

TEST_P(PageScenario, Runs) {
  const PageRow& row = GetParam().row;
  std::string address;
  if (row.upload == Upload::Answered || row.upload == Upload::ToAnotherOrigin) {
    site->answer("/approvals", "A-17");
    address = uploadAddress("/approvals", false);
    // The site's own address, not the tender site's name: another origin than any page here.
    if (row.upload == Upload::ToAnotherOrigin)
      replaceAll(address, uriComponent(site->url("/approvals", "localhost")), uriComponent(site->url("/approvals")));
  } else if (row.upload == Upload::PageClosesFirst) {
    site->route("/slow", R"({"delay":2,"body":"A-17"})");
    address = uploadAddress("/slow", true);
  } else {
    address = row.page;
  }
  switch (row.served) {
    case Served::File:
      address = "file://" + pagesDir() + "/" + address;
      break;
    case Served::OtherMachine:
      browser.allow("file://fileserver");
      address = "file://fileserver" + pagesDir() + "/" + address;
      break;
    case Served::ListedPort:
    case Served::UnlistedPort:
      server = std::make_unique<PageServer>();
      browser.allow("http://127.0.0.1");
      testsupport::writeHelperSettings(
          std::to_string(row.served == Served::ListedPort ? server->port() : server->port() + 1), "localhost");
      address = server->url(address);
      break;
  }
  const auto fill = [&](std::string text) {
    replaceAll(text, "{dir}", dir.string());
    replaceAll(text, "{address}", address);
    return text;
  };
  dialogs(fill(row.dialogs));

  auto r = run(address);
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure << testing::PrintToString(r.console);
  if (!row.lines.empty()) {
    std::vector<std::string> want;
    for (const auto& line : row.lines) want.push_back(fill(line));
    EXPECT_EQ(scenarioLines(r), want) << testing::PrintToString(r.console);
  }
  for (const auto& line : row.printed) {
    EXPECT_TRUE(printed(r, fill(line))) << fill(line) << testing::PrintToString(r.console);
  }
  const std::string t = transcript();
  for (const auto& text : row.transcriptHas) {
    EXPECT_NE(t.find(text), std::string::npos) << text << "\n" << t;
  }
  for (const auto& text : row.transcriptLacks) {
    EXPECT_EQ(t.find(text), std::string::npos) << text << "\n" << t;
  }
  for (const auto& file : row.filesMade) {
    EXPECT_TRUE(std::filesystem::exists(fill(file))) << fill(file);
  }

  if (row.upload == Upload::ToAnotherOrigin) {
    EXPECT_TRUE(Kel::Bidhaven::WebPagePlugin::WebClientEx::WaitForUploads(std::chrono::seconds(5)));
    EXPECT_TRUE(site->received().empty()) << "the package went to another origin";
  } else if (row.upload != Upload::None) {
    // The site keeps what it received once it has answered.
    ASSERT_TRUE(Kel::Bidhaven::WebPagePlugin::WebClientEx::WaitForUploads(std::chrono::seconds(60)));
    ASSERT_EQ(site->received().size(), 1u) << logText() << testing::PrintToString(r.console);
    EXPECT_EQ(site->received()[0].method, "POST");
  }
  if (row.upload == Upload::PageClosesFirst) {
    EXPECT_NE(logText().find("RaiseJsCallback failure"), std::string::npos) << logText();
  }
}

}  // namespace pagescenario
