// The scenario page in the Internet Explorer-like container against the real control
// (Ocxgate) and the real helper component, both registered in the test's private root: the
// shared table (the NPAPI browser runs the same rows: both plug-ins give the page the same
// results and callbacks), then what only this container and its control do.
#include <gtest/gtest.h>

#include "hosts/IeContainer.h"
#include "page_scenario.h"
#include "test_support.h"

namespace {

using pagescenario::PageTest;

// The control registered as the installer does it, per user.
void installControl() {
  ASSERT_EQ(0, testsupport::run(std::string(BHREGSVR_PATH) + " /s /n /i:user " + OCXGATE_PATH).status);
}

// The control keeps no list of pages: the helper alone decides which page it serves.
const pagescenario::PageBrowser kIe = {
    .install = installControl,
    .allow = [](const std::string&) {},
    .runPage = hosts::ie::runIePage,
    .timeout = std::chrono::seconds(30),
};

}  // namespace

namespace pagescenario {
INSTANTIATE_TEST_SUITE_P(Ie, PageScenario, ::testing::ValuesIn(cases(kIe)), caseName);
}  // namespace pagescenario

namespace {

class IePageTest : public PageTest {
 protected:
  IePageTest() : PageTest(kIe) {}
};

TEST_F(IePageTest, AControlThatIsNotSafeForScriptingIsNotScripted) {
  // Without the control's registration the class cannot be made; the page sees no plug-in.
  ASSERT_EQ(0, testsupport::run(std::string(BHREGSVR_PATH) + " /s /u /n /i:user " + OCXGATE_PATH).status);
  auto r = run(pagescenario::pagesDir() + "/plugin-scenario.html");
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  EXPECT_EQ(scenarioLines(r), std::vector<std::string>{"no plug-in"});
}

}  // namespace
