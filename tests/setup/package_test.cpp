// The installed package, installed into a private machine root with dpkg as the launcher
// does there: installation, repair, upgrade, refusal over a newer version, removal, with
// every registration read back through the registry tool after each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "setup_test_support.h"

namespace {

// The extension and the native host's manifests live where the browsers look for them.
bool browserPath(const std::string& file) {
  for (const char* prefix : {"/etc/chromium", "/usr/lib/mozilla", "/usr/share/chromium", "/usr/share/mozilla",
                             "/etc", "/usr/lib"}) {
    std::string p = prefix;
    if (file == p || file.rfind(p + "/", 0) == 0) {
      // The two bare parents are only the folders above the browsers' own.
      return p != "/etc" && p != "/usr/lib" ? true : file == p;
    }
  }
  return false;
}

namespace fs = std::filesystem;
using namespace setuptest;
using testsupport::readFile;
using testsupport::root;
using testsupport::run;

const char* kNpapiKey = R"(HKLM\Software\MozillaPlugins\@KelBidhaven/npgate)";
const char* kHelperClsid = "{C3ACCEC0-47C2-39D9-870C-22E2D319206D}";
const char* kControlClsid = "{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}";

fs::path installFolder() { return root() / "opt/Kel Bidhaven"; }

std::string bhreg(const std::string& args) {
  auto r = run(shellQuote((fs::path(BIDHAVEN_BIN_DIR) / "bhreg").string()) + " " + args, false);
  return r.status == 0 ? r.output : "<" + std::to_string(r.status) + ">";
}

// Everything the package registers, as .reg text (a missing key reads as its exit status).
std::string registrations() {
  std::string out;
  for (std::string key : {std::string(kNpapiKey), "HKCR\\CLSID\\" + std::string(kHelperClsid),
                          std::string("HKCR\\Kel.BidhavenHelper"), "HKCR\\CLSID\\" + std::string(kControlClsid),
                          std::string("HKCR\\Interface\\{6D8D5A25-04B4-396F-9B0C-2BA5D537EB11}"),
                          std::string("HKCR\\TypeLib\\{78F2A766-8509-48DC-8E80-2E3B9782737C}")}) {
    out += key + ": " + bhreg("export " + shellQuote(key)) + "\n";
  }
  return out;
}

// The registrations of the components this build has, read back one by one.
void expectRegistered(bool registered) {
  SCOPED_TRACE(registered ? "registered" : "not registered");
#ifdef BIDHAVEN_HAS_NPGATE
  if (registered) {
    EXPECT_EQ(bhreg(std::string("query '") + kNpapiKey + "' ProductName"), std::string(kProduct) + "\n");
    EXPECT_EQ(bhreg(std::string("query '") + kNpapiKey + "' Vendor"), "Aldmere\n");
    EXPECT_EQ(bhreg(std::string("query '") + kNpapiKey + "' Version"), "1.0.0.1\n");
    std::string path = bhreg(std::string("query '") + kNpapiKey + "' Path");
    EXPECT_EQ(fs::path(path.substr(0, path.size() - 1)).parent_path(), installFolder());
    EXPECT_TRUE(fs::exists(path.substr(0, path.size() - 1))) << path;
  } else {
    EXPECT_EQ(bhreg(std::string("query '") + kNpapiKey + "'"), "<1>");
  }
#endif
#ifdef BIDHAVEN_HAS_BHHELPERREG
  if (registered) {
    EXPECT_EQ(bhreg("query 'HKCR\\Kel.BidhavenHelper\\CLSID' ''"), std::string(kHelperClsid) + "\n");
    EXPECT_EQ(bhreg(std::string("query 'HKCR\\CLSID\\") + kHelperClsid + "\\InprocServer32' ThreadingModel"), "Both\n");
  } else {
    EXPECT_EQ(bhreg("query 'HKCR\\Kel.BidhavenHelper'"), "<1>");
  }
#endif
#ifdef BIDHAVEN_HAS_BHREGSVR
  if (registered) {
    EXPECT_NE(bhreg(std::string("query 'HKCR\\CLSID\\") + kControlClsid + "\\InprocServer32' ''"), "<1>");
  } else {
    EXPECT_EQ(bhreg(std::string("query 'HKCR\\CLSID\\") + kControlClsid + "\\InprocServer32' ''"), "<1>");
  }
#endif
}

std::string productIni() { return readFile(installFolder() / "product.ini"); }

TEST(Package, InstallsPrivatelyRegistersRepairsAndRemovesLeavingUsersLogs) {
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  auto r = dpkg(std::string("--install ") + BIDHAVEN_PACKAGE_DEB);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(installedVersion(), "1.0.0");
  expectRegistered(true);

  // Identity recorded in the installed files.
  std::string ini = productIni();
  for (const char* line : {"ProductCode={66596D63-E4D0-42B8-AF77-31183C345632}\n",
                           "UpgradeCode={0E1BB9DF-9C71-4F56-A8A4-149650FDDEE6}\n", "ProductVersion=1.0.0\n",
                           "Manufacturer=Aldmere\n"}) {
    EXPECT_NE(ini.find(line), std::string::npos) << line << ini;
  }
  for (const char* f : {"TreskSetupBanner.jpg", "Tresk32.ico", "libKel.Bidhaven.Entities20.so",
                        "libKel.Bidhaven.Compression.so", "libKel.Bidhaven.WebPagePlugin.so", "libplatform_win.so"}) {
    EXPECT_TRUE(fs::exists(installFolder() / f)) << f;
  }
  // Every file lies in the install folder (or Debian's documentation), every library finds its
  // fellows there and nowhere else.
  auto listed = run("dpkg-query --admindir=" + shellQuote((root() / "var/lib/dpkg").string()) + " --listfiles " + kPackage, false);
  std::stringstream files(listed.output);
  std::string file;
  while (std::getline(files, file)) {
    bool ours = file.rfind("/opt/Kel Bidhaven", 0) == 0 || file.rfind("/usr/share/doc", 0) == 0 ||
                file.rfind("/usr/share/lintian", 0) == 0 || file == "/." || file == "/opt" || file == "/usr" ||
                file == "/usr/share" || browserPath(file);
    EXPECT_TRUE(ours) << file;
    fs::path installed = root() / file.substr(1);
    if (fs::is_regular_file(installed) && readFile(installed).rfind("\x7f" "ELF", 0) == 0) {
      auto dyn = run("readelf -d " + shellQuote(installed.string()), false);
      bool searches = dyn.output.find("(RUNPATH)") != std::string::npos || dyn.output.find("(RPATH)") != std::string::npos;
      if (searches) {
        EXPECT_NE(dyn.output.find("Library runpath: [$ORIGIN]\n"), std::string::npos) << file << dyn.output;
      }
      EXPECT_EQ(dyn.output.find(BIDHAVEN_BINARY_DIR), std::string::npos) << file;
      // Each library it needs from the build lies beside it.
      auto ldd = run("ldd " + shellQuote(installed.string()), false);
      EXPECT_EQ(ldd.output.find("not found"), std::string::npos) << file << ldd.output;
      EXPECT_EQ(ldd.output.find(BIDHAVEN_BINARY_DIR), std::string::npos) << file << ldd.output;
    }
  }

  // Repair: the same version again.
  r = dpkg(std::string("--install ") + BIDHAVEN_PACKAGE_DEB);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(installedVersion(), "1.0.0");
  expectRegistered(true);

  fs::path log = root() / "home/.local/share/Kel.Bidhaven/log/Bidhaven.log";
  testsupport::writeFile(log, "a user's log\r\n");
  r = dpkg(std::string("--remove ") + kPackage);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(installedVersion(), "");
  expectRegistered(false);
  EXPECT_FALSE(fs::exists(installFolder()));
  EXPECT_EQ(readFile(log), "a user's log\r\n");
}

TEST(Package, ReplacesALowerVersionAfterItsFilesAreInPlace) {
  fs::path older = buildPackage("0.9.0");
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  ASSERT_EQ(dpkg("--install " + shellQuote(older.string())).status, 0);
  EXPECT_EQ(installedVersion(), "0.9.0");
  expectRegistered(true);
  auto r = dpkg(std::string("--install ") + BIDHAVEN_PACKAGE_DEB);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(installedVersion(), "1.0.0");
  EXPECT_NE(productIni().find("ProductVersion=1.0.0\n"), std::string::npos);
  expectRegistered(true);
}

TEST(Package, RefusesToReplaceANewerVersionAndChangesNothing) {
  fs::path newer = buildPackage("2.0.0");
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  ASSERT_EQ(dpkg("--install " + shellQuote(newer.string())).status, 0);
  const std::string before = registrations();
  const std::string iniBefore = productIni();
  auto r = dpkg(std::string("--install ") + BIDHAVEN_PACKAGE_DEB);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("Unable to install because a newer version of this product is already installed."),
            std::string::npos)
      << r.output;
  EXPECT_EQ(installedVersion(), "2.0.0");
  EXPECT_EQ(productIni(), iniBefore);
  EXPECT_EQ(registrations(), before);
  expectRegistered(true);
}

#if defined(BIDHAVEN_HAS_NPGATE) && defined(BIDHAVEN_HAS_BHHELPERREG)
TEST(Package, AFailingRegistrationUndoesTheOthersAndFailsTheInstallation) {
  // A package whose helper cannot be registered (its type library is missing): the plug-in's
  // key, written before, must go again.
  fs::path broken = buildPackage("1.0.0", "Kel.Bidhaven.WebPagePlugin.tlb");
  preparePackageDatabase(broken);
  auto r = dpkg("--install " + shellQuote(broken.string()));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("a registration failed; the registrations already made are undone."), std::string::npos)
      << r.output;
  EXPECT_EQ(installedVersion(), "");
  expectRegistered(false);
}
#endif

TEST(Package, IsLintianClean) {
  // Tags the package overrides carry their reason in the override file.
  auto r = run(std::string("lintian --fail-on error,warning --suppress-tags-from-file /dev/null ") + BIDHAVEN_PACKAGE_DEB);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("E: "), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("W: "), std::string::npos) << r.output;
}

}  // namespace
