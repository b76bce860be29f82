// The browsers find what the package installed: both browser stand-ins run the plug-in
// scenario page with the plug-in, the control and the helper component registered by the
// package's maintainer scripts and loaded from the install folder.
#include <gtest/gtest.h>

#include "setup_test_support.h"

#if defined(BIDHAVEN_HAS_NPGATE) && defined(BIDHAVEN_HAS_BHHELPERREG) && defined(BIDHAVEN_HAS_BHREGSVR)

namespace {

namespace fs = std::filesystem;
using namespace setuptest;

class InstalledBrowserTest : public ::testing::TestWithParam<const char*> {};

TEST_P(InstalledBrowserTest, CreatesTheHelperByProgIdFromTheInstalledFiles) {
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  auto installed = dpkg(std::string("--install ") + BIDHAVEN_PACKAGE_DEB);
  ASSERT_EQ(installed.status, 0) << installed.output;

  expectScenarioPageWorks(GetParam());

  // The class the browser created is the installed library.
  auto server = testsupport::run(shellQuote((fs::path(BIDHAVEN_BIN_DIR) / "bhreg").string()) +
                                     " query 'HKCR\\CLSID\\{C3ACCEC0-47C2-39D9-870C-22E2D319206D}\\InprocServer32' ''",
                                 false);
  EXPECT_EQ(fs::path(server.output.substr(0, server.output.size() - 1)).parent_path(),
            testsupport::root() / "opt/Kel Bidhaven");
}

INSTANTIATE_TEST_SUITE_P(Browsers, InstalledBrowserTest, ::testing::Values("npbrowser", "iebrowser"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

#endif
