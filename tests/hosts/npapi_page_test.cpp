// The scenario page run by the NPAPI browser against the real plug-in and the real helper
// component, both registered in the test's private machine root: the shared table, then what
// only this browser and its plug-in do (the plug-in's own list of allowed pages, local folders,
// the npbrowser program).
#include <gtest/gtest.h>

#include <cstdlib>

#include "hosts/NpapiBrowser.h"
#include "page_scenario.h"
#include "platform/registry/registry.h"
#include "platform/win/locations.h"
#include "test_support.h"

namespace {

using pagescenario::PageTest;
using pagescenario::pagesDir;

const std::string kPage = pagesDir() + "/plugin-scenario.html";

std::filesystem::path pluginSettings() {
  auto folder = std::filesystem::weakly_canonical(std::filesystem::path(NPGATE_PATH).parent_path());
  return platform::rooted(folder) / "npgate.config";
}

void installPlugin() {
  ASSERT_EQ(platform::registry::writeString(HKEY_CURRENT_USER,
                                            u"Software\\MozillaPlugins\\@bidhaven.example/npgate", u"Path",
                                            platform::registry::utf16(NPGATE_PATH)),
            ERROR_SUCCESS);
  std::filesystem::remove(pluginSettings());
}

const pagescenario::PageBrowser kNpapi = {
    .install = installPlugin,
    .allow = [](const std::string& prefix) { testsupport::writeFile(pluginSettings(), prefix + "\n"); },
    .runPage = hosts::npapi::runNpapiPage,
    .timeout = std::chrono::seconds(20),
};

}  // namespace

namespace pagescenario {
INSTANTIATE_TEST_SUITE_P(Npapi, PageScenario, ::testing::ValuesIn(cases(kNpapi)), caseName);
}  // namespace pagescenario

namespace {

class NpapiPageTest : public PageTest {
 protected:
  NpapiPageTest() : PageTest(kNpapi) {}
};

TEST_F(NpapiPageTest, PageOutsideTheAllowedPrefixesGetsNoPlugin) {
  testsupport::writeFile(pluginSettings(), "http://127.0.0.1\n");
  auto r = run(kPage);
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  EXPECT_TRUE(printed(r, "[browser] the plug-in refused the element (NPError 10)"));
  EXPECT_EQ(scenarioLines(r), std::vector<std::string>{"no plug-in"});
  EXPECT_EQ(transcript(), "") << "the helper was never made";
}

// A page on another machine that claims the tender site's address before its <embed>: the
// plug-in reads the address the browser loaded and refuses it (the helper's part of this is a
// row of the shared table).
TEST_F(NpapiPageTest, PageThatClaimsTheTenderSitesAddressGetsNoPlugin) {
  const std::string address = "file://fileserver" + pagesDir() + "/fake-location.html";
  auto r = run(address);  // the default prefixes list the tender site, not this machine
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  EXPECT_TRUE(printed(r, "[fake] location " + address)) << testing::PrintToString(r.console);
  EXPECT_TRUE(printed(r, "[browser] the plug-in refused the element (NPError 10)"));
  EXPECT_TRUE(printed(r, "[fake] no plug-in"));
}

// A vendor's "My Tenders" folder, its address written raw or encoded: the plug-in starts and
// the helper accepts the local page.
TEST_F(NpapiPageTest, LocalPageInAFolderWithASpaceGetsTheHelper) {
  const auto folder = dir / "My Tenders" / "\xC3\xBC";
  std::filesystem::create_directories(folder);
  for (const char* name : {"plugin-scenario.html", "plugin-scenario.js"})
    std::filesystem::copy_file(pagesDir() + "/" + name, folder / name);
  const std::string raw = "file://" + (folder / "plugin-scenario.html").string();
  const std::string encoded = "file://" + dir.string() + "/My%20Tenders/%C3%BC/plugin-scenario.html";
  for (const std::string& address : {raw, encoded}) {
    dialogs("");
    auto r = run(address);
    EXPECT_EQ(r.location, encoded);
    const auto lines = scenarioLines(r);
    ASSERT_GE(lines.size(), 2u) << address << testing::PrintToString(r.console);
    EXPECT_EQ(lines[1], "created");
    EXPECT_EQ(transcript().find("Failed on: PluginInit"), std::string::npos) << transcript();
  }
}

// The program: its exit status says how the page ended, also for a script that never returns.
TEST(NpbrowserProgram, ExitStatusSaysHowThePageEnded) {
  auto dir = testsupport::freshDir("pages");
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
    auto page = dir / ("p" + std::to_string(n++) + ".html");
    testsupport::writeFile(page, c.html);
    auto r = testsupport::run(std::string(NPBROWSER_PATH) + " --timeout " + c.timeout + " " + page.string());
    EXPECT_EQ(r.status, c.status) << c.html << "\n" << r.output;
  }
  EXPECT_EQ(testsupport::run(std::string(NPBROWSER_PATH)).status, 3) << "usage";
}

}  // namespace
