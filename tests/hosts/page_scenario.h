// The scenario page (tests/fixtures/pages) as both browser stand-ins run it against their shim
// and the real helper component: one table of page runs and what each must show, run once in
// the NPAPI browser (test_hosts_npapi) and once in the Internet Explorer-like container
// (test_hosts_ie). Both shims must give the page the same results and callbacks.
//
// A browser's test file describes its browser (PageBrowser) and instantiates the table:
//   INSTANTIATE_TEST_SUITE_P(Npapi, PageScenario, ::testing::ValuesIn(pagescenario::cases(kNpapi)),
//                            pagescenario::caseName);
// Its own tests, for what only that browser does, use a PageTest made for that browser.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sys/types.h>
#include <string>
#include <vector>

#include "hosts/PageCore.h"
#include "tendersite.h"

namespace pagescenario {

// The page fixtures' folder.
const std::string& pagesDir();

// Serves pagesDir() over plain http on a free loopback port (a local program serving pages,
// as any may), until destroyed.
class PageServer {
 public:
  PageServer();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  int port() const { return port_; }
  // http://127.0.0.1:<port>/<file>
  std::string url(const std::string& file) const;

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
};

// One browser stand-in as the scenario drives it.
struct PageBrowser {
  // Makes the shim reachable for pages, as the installer does.
  void (*install)();
  // Lets pages whose address begins with `prefix` have the shim.
  void (*allow)(const std::string& prefix);
  hosts::PageResult (*runPage)(const hosts::PageOptions& options);
  std::chrono::seconds timeout;  // for one page
};

// The helper component registered, dialogs answered from a script and shown in a transcript;
// for uploads, a vendor with a certificate and key in the store, an offer to attach, and a
// tender site.
class PageTest : public ::testing::Test {
 protected:
  explicit PageTest(const PageBrowser& browser) : browser(browser) {}
  void SetUp() override;  // also installs the shim
  void TearDown() override;

  // Runs the page at `address` until it closes or its time is up.
  hosts::PageResult run(const std::string& address);
  void dialogs(const std::string& lines);
  std::string transcript();
  // The page's "[scenario] " lines without that prefix.
  static std::vector<std::string> scenarioLines(const hosts::PageResult& r);
  static bool printed(const hosts::PageResult& r, const std::string& line);

  void prepareUpload();
  // The scenario page submitting an approval to `path` of the site.
  std::string uploadAddress(const std::string& path, bool closeDuringUpload);
  // Save, load, then the key's passphrase.
  void answerUploadDialogs();
  static std::string logText();

  const PageBrowser& browser;
  std::filesystem::path dir;  // the vendor's files
  tendersite::Pki pki;
  std::unique_ptr<tendersite::Site> site;
  std::unique_ptr<PageServer> server;
};

enum class Upload {
  None,
  Answered,         // the site answers at once: the callback reaches the page
  PageClosesFirst,  // the page closes while the upload runs: the callback has nowhere to go
  ToAnotherOrigin,  // a page served by this machine submits to the site, another origin: refused
};

// Where the page comes from.
enum class Served {
  File,              // a file of this machine
  OtherMachine,      // file://fileserver/...; the shim lets that machine in
  ListedPort,        // http on a loopback port listed in the helper's LoopbackPorts
  UnlistedPort,      // http on a loopback port that is not listed
};

// One run of a page and what it must show. In text, "{dir}" stands for the vendor's folder and
// "{address}" for the page's address.
struct PageRow {
  const char* name;
  const char* page;                           // a file of pagesDir()
  Served served = Served::File;
  std::string dialogs{};                      // the vendor's answers, JSON lines
  std::vector<std::string> lines{};           // every "[scenario] " line, in order
  std::vector<std::string> printed{};         // console lines that must be there
  std::vector<std::string> transcriptHas{};   // texts the dialog transcript must hold
  std::vector<std::string> transcriptLacks{}; // texts it must not hold
  std::vector<std::string> filesMade{};       // files the page made
  Upload upload = Upload::None;
};

struct PageCase {
  const PageBrowser* browser;
  PageRow row;
};

// A case as test output names it: its row's name.
void PrintTo(const PageCase& c, std::ostream* os);

// Every row of the table for one browser.
std::vector<PageCase> cases(const PageBrowser& browser);
std::string caseName(const ::testing::TestParamInfo<PageCase>& info);

class PageScenario : public PageTest, public ::testing::WithParamInterface<PageCase> {
 protected:
  PageScenario() : PageTest(*GetParam().browser) {}
  void SetUp() override;
};

}  // namespace pagescenario
