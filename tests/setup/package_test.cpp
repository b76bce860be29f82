// The installed package, installed into a private machine root with dpkg as the launcher
// does there: installation, repair, upgrade, refusal over a newer version, removal, with
// every registration read back through the registry tool after each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "setup_test_support.h"

#ifdef BIDHAVEN_HAS_NMHOST
#include <set>

#include "nmhost/ExtensionIds.h"
#include "nmhost/SystemBrowsers.h"
#endif

namespace {

// The extension and the native host's manifests live where the browsers look for them.
bool browserPath(const std::string& file) {
  for (const char* prefix : {"/etc/chromium", "/etc/opt/chrome", "/etc/opt/edge", "/etc/opt/vivaldi", "/etc/opt/brave",
                             "/etc/brave", "/usr/lib/mozilla", "/usr/share/chromium", "/usr/share/mozilla",
                             "/usr/share/google-chrome", "/usr/share/microsoft-edge"}) {
    std::string p = prefix;
    if (file == p || file.rfind(p + "/", 0) == 0) return true;
  }
  // The bare parents are only the folders above the browsers' own.
  return file == "/etc" || file == "/etc/opt" || file == "/usr/lib";
}

namespace fs = std::filesystem;
using namespace setuptest;
using testsupport::readFile;
using testsupport::root;
using testsupport::run;

// The slash belongs to the last key's name; only backslashes separate keys. The raw string keeps
// those backslashes single, and the queries below put the key in single quotes so that the shell
// leaves them alone too.
const char* kNpapiKey = R"(HKLM\Software\MozillaPlugins\@KelBidhaven/npgate)";
const char* kHelperClsid = "{C3ACCEC0-47C2-39D9-870C-22E2D319206D}";
const char* kControlClsid = "{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}";

// The right-hand side has no leading slash on purpose: joining an absolute path would drop root()
// and point at the real machine's /opt. The folder name contains a space, so it needs quoting
// wherever it enters a shell command.
fs::path installFolder() { return root() / "opt/Kel Bidhaven"; }

// Folds success and failure into one string, so that tests can compare either with a single
// EXPECT_EQ. A query that succeeds gives the tool's output, including its final newline; a failing
// one gives the exit status in angle brackets, and "<1>" is what the tests expect for a missing
// key.
std::string bhreg(const std::string& args) {
  auto r = run(shellQuote((fs::path(BIDHAVEN_BIN_DIR) / "bhreg").string()) + " " + args, false);
  return r.status == 0 ? r.output : "<" + std::to_string(r.status) + ">";
}

// Everything the package registers, as .reg text (a missing key reads as its exit status).
std::string registrations() {
  std::string out;
  // The keys come in a fixed order, each with its label, so two snapshots taken around a dpkg call
  // can be compared as plain text. A key that appears or vanishes changes the text just as a
  // changed value does.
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
  // The helper runs several times within one test, so the trace tells which expectation, present
  // or absent, a failure belongs to.
  SCOPED_TRACE(registered ? "registered" : "not registered");
#ifdef BIDHAVEN_HAS_NPGATE
  if (registered) {
    EXPECT_EQ(bhreg(std::string("query '") + kNpapiKey + "' ProductName"), std::string(kProduct) + "\n");
    EXPECT_EQ(bhreg(std::string("query '") + kNpapiKey + "' Vendor"), "Aldmere\n");
    EXPECT_EQ(bhreg(std::string("query '") + kNpapiKey + "' Version"), "1.0.0.1\n");
    std::string path = bhreg(std::string("query '") + kNpapiKey + "' Path");
    // The tool ends its output with a newline, which has to go before the text can serve as a
    // path. The comparison with installFolder() shows that the registered path includes the
    // private root.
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
    // Here it is enough that the value can be read; the table test further down matches the path
    // itself against the install folder.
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
  // Every file lies in the install folder, the settings folder (or Debian's documentation),
  // every library finds its fellows there and nowhere else.
  auto listed = run("dpkg-query --admindir=" + shellQuote((root() / "var/lib/dpkg").string()) + " --listfiles " + kPackage, false);
  std::stringstream files(listed.output);
  std::string file;
  while (std::getline(files, file)) {
    bool ours = file.rfind("/opt/Kel Bidhaven", 0) == 0 || file.rfind("/etc/bidhaven", 0) == 0 || file == "/etc" ||
                file.rfind("/usr/share/doc", 0) == 0 ||
                file.rfind("/usr/share/lintian", 0) == 0 || file == "/usr/bin" || file == "/usr/bin/bidhaven-check" ||
                file.rfind("/usr/share/man", 0) == 0 || file == "/." || file == "/opt" || file == "/usr" ||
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
  // Builds the package under a lower version number, so that installing the build's own 1.0.0 over
  // it is an upgrade.
  fs::path older = buildPackage("0.9.0");
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  ASSERT_EQ(dpkg("--install " + shellQuote(older.string())).status, 0);
  EXPECT_EQ(installedVersion(), "0.9.0");
  expectRegistered(true);
  auto r = dpkg(std::string("--install ") + BIDHAVEN_PACKAGE_DEB);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(installedVersion(), "1.0.0");
  // The version in dpkg's database alone would not show that the files were replaced; product.ini
  // is read from the install folder to prove it.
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
  EXPECT_NE(r.output.find("a registration failed; the registrations are put back as they were before it began."),
            std::string::npos)
      << r.output;
  EXPECT_EQ(installedVersion(), "");
  expectRegistered(false);
}
#endif

#if defined(BIDHAVEN_HAS_NPGATE) && defined(BIDHAVEN_HAS_BHHELPERREG) && defined(BIDHAVEN_HAS_BHREGSVR)
// Every registry row the package writes for the plug-in, the helper component and the control,
// after installation and after removal. `value` nullptr: the key itself; the expected data is a
// pattern in which <dir> stands for the install folder.
struct Row {
  std::string key;
  const char* value;
  std::string data;
};

// Rows whose data contains <dir> are regular expressions, the others literal text. In the
// patterns, [^/]* around the file name allows a prefix or suffix such as lib or .so but no further
// slash, so the file has to lie directly in the install folder.
std::vector<Row> registryRows() {
  const std::string helper = std::string("HKCR\\CLSID\\") + kHelperClsid;
  const std::string iface = "HKCR\\Interface\\{6D8D5A25-04B4-396F-9B0C-2BA5D537EB11}";
  const std::string shim = std::string("HKCR\\CLSID\\") + kControlClsid;
  const std::string host = "HKCR\\CLSID\\{E5CB32D4-1D4E-4520-A512-D0220BA1BD39}";
  const std::string ocxLib = "{4042CF29-1E66-4010-A6E6-3D29AFC9CC5F}";
  const std::string automation = "{00020424-0000-0000-C000-000000000046}";
  return {
      {kNpapiKey, "ProductName", kProduct},
      {kNpapiKey, "Path", "<dir>/[^/]*npgate[^/]*"},
      {kNpapiKey, "Vendor", "Aldmere"},
      {kNpapiKey, "Version", "1.0.0.1"},
      {helper, "", "Kel.Bidhaven.WebPagePlugin.BidhavenHelper"},
      {helper + "\\InprocServer32", "", "<dir>/[^/]*Kel.Bidhaven.WebPagePlugin[^/]*"},
      {helper + "\\InprocServer32", "ThreadingModel", "Both"},
      {helper + "\\ProgId", "", "Kel.BidhavenHelper"},
      {"HKCR\\Kel.BidhavenHelper", "", "Kel.Bidhaven.WebPagePlugin.BidhavenHelper"},
      {"HKCR\\Kel.BidhavenHelper\\CLSID", "", kHelperClsid},
      {iface, "", "_BidhavenHelper"},
      {iface + "\\TypeLib", "", "{78F2A766-8509-48DC-8E80-2E3B9782737C}"},
      {iface + "\\TypeLib", "Version", "1.0"},
      {iface + "\\ProxyStubClsid", "", automation},
      {iface + "\\ProxyStubClsid32", "", automation},
      {"HKCR\\TypeLib\\{78F2A766-8509-48DC-8E80-2E3B9782737C}\\1.0", "", "Kel_Bidhaven_WebPagePlugin"},
      {"HKCR\\CorvaneSoftware.SimpleShim.1", "", "SimpleShim Class"},
      {"HKCR\\CorvaneSoftware.SimpleShim.1\\CLSID", "", kControlClsid},
      {"HKCR\\CorvaneSoftware.SimpleShim", "", "SimpleShim Class"},
      {"HKCR\\CorvaneSoftware.SimpleShim\\CurVer", "", "CorvaneSoftware.SimpleShim.1"},
      {shim, "", "SimpleShim Class"},
      {shim + "\\ProgID", "", "CorvaneSoftware.SimpleShim.1"},
      {shim + "\\VersionIndependentProgID", "", "CorvaneSoftware.SimpleShim"},
      {shim + "\\Programmable", nullptr, ""},
      {shim + "\\InprocServer32", "", "<dir>/[^/]*Ocxgate[^/]*"},
      {shim + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {shim + "\\Control", nullptr, ""},
      {shim + "\\ToolboxBitmap32", "", "<dir>/[^/]*Ocxgate[^/]*, 106"},
      {shim + "\\MiscStatus", "", "0"},
      {shim + "\\MiscStatus\\1", "", "131473"},
      {shim + "\\TypeLib", "", ocxLib},
      {shim + "\\Version", "", "1.0"},
      {host, "", "PluginHost Class"},
      {host + "\\Programmable", nullptr, ""},
      {host + "\\InprocServer32", "", "<dir>/[^/]*Ocxgate[^/]*"},
      {host + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {host + "\\TypeLib", "", ocxLib},
      {host + "\\Version", "", "1.0"},
      {"HKCR\\TypeLib\\" + ocxLib + "\\1.0", nullptr, ""},
  };
}

// Puts a backslash before each character that has a meaning in a regular expression; $& in the
// replacement stands for the matched character. Thus 1.0 becomes 1\.0, and its dot no longer
// matches just anything.
std::string regexQuote(const std::string& s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

TEST(Package, WritesEveryRegistryRowOfTheTableAndRemovesThemAll) {
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  auto r = dpkg(std::string("--install ") + BIDHAVEN_PACKAGE_DEB);
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string dir = regexQuote(installFolder().string());
  // The install folder was quoted above because its path goes into the pattern as literal text.
  for (const Row& row : registryRows()) {
    SCOPED_TRACE(row.key + " " + (row.value ? std::string("[") + row.value + "]" : std::string("(key)")));
    if (row.value == nullptr) {
      EXPECT_NE(bhreg("query " + shellQuote(row.key)), "<1>");
      continue;
    }
    std::string data = bhreg("query " + shellQuote(row.key) + " " + shellQuote(row.value));
    // Only literal rows are quoted here; quoting a <dir> row would turn its [^/]* into plain
    // characters. For a row such as "<dir>/[^/]*npgate[^/]*" the placeholder is then replaced by
    // the quoted folder, and the rest stays a pattern.
    std::string pattern = std::regex_replace(row.data.find("<dir>") == std::string::npos ? regexQuote(row.data) : row.data,
                                             std::regex("<dir>"), dir);
    // regex_match has to cover the whole output, so the tool's final newline is added to the
    // pattern.
    EXPECT_TRUE(std::regex_match(data, std::regex(pattern + "\n"))) << data << " is not " << row.data;
  }
  r = dpkg(std::string("--remove ") + kPackage);
  ASSERT_EQ(r.status, 0) << r.output;
  // Asks for the keys themselves without a value name, so a key left behind empty is a failure
  // too.
  for (const Row& row : registryRows()) EXPECT_EQ(bhreg("query " + shellQuote(row.key)), "<1>") << row.key;
}
#endif

// The deployment's settings files: the shipped default beside the component and the copy
// the components read first, a conffile in the machine's settings folder.
const char* kSettingsFiles[] = {"npgate.config", "Kel.Bidhaven.WebPagePlugin.settings", "nlog.config"};
fs::path settingsFolder() { return root() / "etc/bidhaven"; }

// An administrator's edit of every settings file; returns the edited texts.
std::map<std::string, std::string> editSettings() {
  std::map<std::string, std::string> edited;
  for (const char* name : kSettingsFiles) {
    fs::path file = settingsFolder() / name;
    std::string text = readFile(file);
    // Checked before the edit, since afterwards the two copies differ by design. Only the copy in
    // the settings folder is changed; the default beside the component stays as shipped.
    EXPECT_EQ(text, readFile(installFolder() / name)) << "the shipped default differs from the deployed " << name;
    // The edit appends to the shipped text, with a line to suit the file: an address for
    // npgate.config, a # line for the other two.
    text += std::string(name) == "npgate.config" ? "https://tenders.city.example\n" : "# checked by the administrator\n";
    testsupport::writeFile(file, text);
    edited[name] = text;
  }
  return edited;
}

// One way a package can change under edited settings: install a starting version, edit, run one
// dpkg command, then compare the settings and the installed version.
struct SettingsCase {
  // Becomes the last part of the test's name through the generator below, so it may hold only
  // characters that GoogleTest accepts there, meaning letters, digits and underscores.
  const char* name;
  const char* before;   // version installed and edited; "" for the build's own
  const char* then;     // dpkg arguments; @DEB@ is the build's package
  bool succeeds;
  const char* after;    // installed version afterwards ("" for none)
};

class SettingsSurvive : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsSurvive, EditsInTheSettingsFolderAreKept) {
  const SettingsCase& c = GetParam();
  // Tests the first character, so "" selects the build's own package and any other text is a
  // version to build.
  fs::path first = *c.before ? buildPackage(c.before) : fs::path(BIDHAVEN_PACKAGE_DEB);
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  ASSERT_EQ(dpkg("--install " + shellQuote(first.string())).status, 0);
  // The edits must come after the first installation, which puts the files there, and before the
  // command under test.
  const auto edited = editSettings();
  // A command without the placeholder, such as the removal, passes through unchanged.
  std::string then = std::regex_replace(std::string(c.then), std::regex("@DEB@"), BIDHAVEN_PACKAGE_DEB);
  auto r = dpkg(then);
  // Compares success with the expected outcome instead of requiring it, because the refused
  // downgrade has to fail and still keep the settings.
  EXPECT_EQ(r.status == 0, c.succeeds) << r.output;
  EXPECT_EQ(installedVersion(), c.after);
  for (const auto& [name, text] : edited) EXPECT_EQ(readFile(settingsFolder() / name), text) << name;
  // After the removal case no version is installed, yet the loop above has just found the edited
  // settings intact. The purge that follows then has to delete them, which also shows that dpkg
  // still knew them as the package's own.
  if (*c.after) {
    for (const char* name : kSettingsFiles) EXPECT_TRUE(fs::exists(installFolder() / name)) << name;
  } else {
    // Only purging deletes them.
    ASSERT_EQ(dpkg(std::string("--purge ") + kPackage).status, 0);
    for (const char* name : kSettingsFiles) EXPECT_FALSE(fs::exists(settingsFolder() / name)) << name;
  }
}

// In RefusedDowngrade, for example, 2.0.0 is built, installed and edited; installing 1.0.0 over it
// must fail, leave 2.0.0 installed and keep the edited texts.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsSurvive,
    ::testing::Values(SettingsCase{"Repair", "", "--install @DEB@", true, "1.0.0"},
                      SettingsCase{"UpgradeFromThePreviousVersion", "0.9.0", "--install @DEB@", true, "1.0.0"},
                      SettingsCase{"RefusedDowngrade", "2.0.0", "--install @DEB@", false, "2.0.0"},
                      SettingsCase{"Removal", "", "--remove aldmere-bidhaven-client-components", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

#if defined(BIDHAVEN_HAS_NPGATE) && defined(BIDHAVEN_HAS_BHHELPERREG) && defined(BIDHAVEN_HAS_BHREGSVR)
// An upgrade or repair whose registration fails (a test build whose helper registration tool
// exits non-zero) leaves the version that was installed:
// its files, its registry rows exactly as they were, and browsers still using it.
class FailedRegistration : public ::testing::TestWithParam<const char*> {};

TEST_P(FailedRegistration, RollsBackToTheInstalledVersion) {
  const std::string old = GetParam();
  // For 1.0.0 the installed package and the broken one share a version, which makes the second
  // installation a repair; for 0.9.0 it is an upgrade.
  fs::path installed = old == "1.0.0" ? fs::path(BIDHAVEN_PACKAGE_DEB) : buildPackage(old);
  fs::path broken = buildPackage("1.0.0", "", "bhhelperreg");
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  ASSERT_EQ(dpkg("--install " + shellQuote(installed.string())).status, 0);
  // Taken after the good installation and before the failing one, as the state the rollback has to
  // restore.
  const std::string rows = registrations();
  const std::string ini = productIni();
  auto r = dpkg("--install " + shellQuote(broken.string()));
  EXPECT_NE(r.status, 0);
  // Ties the failure to the helper's registration step; a non-zero status alone could come from an
  // earlier problem that never put the rollback to work.
  EXPECT_NE(r.output.find("step failed: registering the helper component Kel.BidhavenHelper"), std::string::npos)
      << r.output;
  EXPECT_EQ(installedVersion(), old);
  EXPECT_EQ(productIni(), ini);
  EXPECT_EQ(readFile(installFolder() / "bhhelperreg").rfind("\x7f" "ELF", 0), 0u) << "the old tool is back";
  EXPECT_EQ(registrations(), rows);
  expectRegistered(true);
  expectScenarioPageWorks("npbrowser");
}

INSTANTIATE_TEST_SUITE_P(Versions, FailedRegistration, ::testing::Values("0.9.0", "1.0.0"),
                         [](const auto& info) { return info.param == std::string("1.0.0") ? "Repair" : "Upgrade"; });

// Everything in the machine's hive, as .reg text: what a failed step must leave as it found.
std::string machineRows() { return bhreg("export 'HKLM\\Software'"); }

// A passing fault in the new version's configure step: the helper's registration tool works
// when the old version's postrm registers the new files, and fails on its second call, in the
// new postinst. dpkg cannot go back any more (the new files are in place), so the rows as the
// step found them are put back: the browsers keep working, and installing again finishes.
class RegistrationFailingOnce : public ::testing::TestWithParam<const char*> {};

TEST_P(RegistrationFailingOnce, PutsTheRowsBackAsTheStepFoundThem) {
  const std::string version = GetParam();
  fs::path flaky = buildPackage(version, "", "", "bhhelperreg=2");
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  ASSERT_EQ(dpkg(std::string("--install ") + BIDHAVEN_PACKAGE_DEB).status, 0);
  const std::string rows = machineRows();
  ASSERT_NE(rows.find("[HKEY_LOCAL_MACHINE\\Software\\Classes\\Kel.BidhavenHelper]"), std::string::npos) << rows;

  auto r = dpkg("--install " + shellQuote(flaky.string()));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("bhhelperreg: call 2 of this test build fails"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("step failed: registering the helper component Kel.BidhavenHelper"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("a registration failed; the registrations are put back as they were before it began."),
            std::string::npos)
      << r.output;
  auto state = run("dpkg-query --admindir=" + shellQuote((root() / "var/lib/dpkg").string()) +
                       " --showformat='${db:Status-Abbrev}${Version}' --show " + kPackage,
                   false);
  EXPECT_EQ(state.output, "iF " + version) << "the new files stay, not configured";
  EXPECT_EQ(machineRows(), rows);
    expectRegistered(true);
  expectScenarioPageWorks("npbrowser");
  expectScenarioPageWorks("iebrowser");

  // The fault has passed: installing again finishes the installation.
  r = dpkg("--install " + shellQuote(flaky.string()));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(installedVersion(), version);
  EXPECT_EQ(machineRows(), rows);
}

INSTANTIATE_TEST_SUITE_P(Versions, RegistrationFailingOnce, ::testing::Values("1.0.1", "1.0.0"),
                         [](const auto& info) { return info.param == std::string("1.0.0") ? "Repair" : "Upgrade"; });
#endif

// Firefox ESR loads only signed extensions: a build given a signed XPI installs it where
// Firefox looks for system-wide extensions, named after the extension's id, instead of the
// unsigned folder, and records that it did.
#if defined(BIDHAVEN_HAS_NPGATE)
TEST(Package, InstallsTheSignedFirefoxExtensionGivenToTheBuild) {
  const fs::path firefox = "usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}";
  const fs::path xpi = makeXpi();
  const fs::path signedDeb = buildPackageWithXpi(xpi);
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  auto r = dpkg("--install " + shellQuote(signedDeb.string()));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(readFile(root() / firefox / "nmhost@bidhaven.example.xpi"), readFile(xpi));
  EXPECT_FALSE(fs::exists(root() / firefox / "nmhost@bidhaven.example"));
  EXPECT_TRUE(fs::exists(root() / "usr/share/chromium/extensions/bidhaven-tender-helper/manifest.json"));
  EXPECT_TRUE(fs::exists(root() / "usr/lib/mozilla/native-messaging-hosts/kel.bidhaven.nmhost.json"));
  EXPECT_NE(productIni().find("FirefoxExtension=signed\n"), std::string::npos) << productIni();
  expectRegistered(true);
  ASSERT_EQ(dpkg(std::string("--remove ") + kPackage).status, 0);
  EXPECT_FALSE(fs::exists(root() / firefox / "nmhost@bidhaven.example.xpi"));
}
#endif

// An XPI that would not load, or would load another extension than this build's, stops the
// build with the reason.
struct XpiCase {
  const char* name;
  const char* change;  // for makeXpi
  const char* reason;
};

class RefusedXpi : public ::testing::TestWithParam<XpiCase> {};

TEST_P(RefusedXpi, StopsThePackageBuild) {
  const XpiCase& c = GetParam();
  testsupport::RunResult r;
  fs::path out = buildPackageWithXpi(makeXpi(c.change), &r);
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(out));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedXpi,
    ::testing::Values(
        XpiCase{"Unsigned", "unsigned", "is not signed (it has no META-INF/manifest.mf, META-INF/mozilla.sf, META-INF/mozilla.rsa)"},
        XpiCase{"AnotherExtension", "another-id", "is the extension other@elsewhere.example, not nmhost@bidhaven.example"},
        XpiCase{"AnotherVersion", "another-version", "differs from this build's page.js (signed from another version?)"},
        XpiCase{"NotAnArchive", "not-a-zip", "is not an XPI (a ZIP archive)"}),
    [](const auto& info) { return std::string(info.param.name); });

#ifdef BIDHAVEN_HAS_NMHOST
// Where each browser reads system-wide native-messaging hosts: Debian's chromium and
// firefox-esr (run by the browser tests) and, from their makers' documentation, Google Chrome,
// Microsoft Edge, Vivaldi and Brave (whose builds read one or the other of its two folders).
struct ManifestFolder {
  const char* folder;
  bool chromium;  // else Firefox
};
constexpr ManifestFolder kManifestFolders[] = {
    {"etc/chromium/native-messaging-hosts", true},   {"etc/opt/chrome/native-messaging-hosts", true},
    {"etc/opt/edge/native-messaging-hosts", true},   {"etc/opt/vivaldi/native-messaging-hosts", true},
    {"etc/opt/brave/native-messaging-hosts", true},  {"etc/brave/native-messaging-hosts", true},
    {"usr/lib/mozilla/native-messaging-hosts", false},
};

// A path of the private root with its links followed inside the root: the package's links
// name machine paths.
fs::path inRoot(const fs::path& relative) {
  fs::path p = root() / relative;
  for (int hops = 0; hops < 8 && fs::is_symlink(p); ++hops) {
    const fs::path target = fs::read_symlink(p);
    p = target.is_absolute() ? root() / target.relative_path() : p.parent_path() / target;
  }
  return p;
}

// The host's manifest in every browser's folder, naming the installed host and letting in our
// extension only; or, removed, neither the manifests nor their folders.
void expectHostManifests(bool installed) {
  for (const ManifestFolder& m : kManifestFolders) {
    SCOPED_TRACE(m.folder);
    const fs::path file = fs::path(m.folder) / (std::string(nmhost::kHostName) + ".json");
    if (!installed) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(root() / file)));
      EXPECT_FALSE(fs::exists(root() / m.folder));
      continue;
    }
    ASSERT_TRUE(fs::is_regular_file(inRoot(file)));
    const auto manifest = nlohmann::json::parse(readFile(inRoot(file)), nullptr, false);
    ASSERT_FALSE(manifest.is_discarded()) << readFile(inRoot(file));
    EXPECT_EQ(manifest.value("name", ""), nmhost::kHostName);
    EXPECT_EQ(manifest.value("type", ""), "stdio");
    EXPECT_EQ(manifest.value("path", ""), "/opt/Kel Bidhaven/nmhost");
    const auto allowed = nlohmann::json::array(
        {m.chromium ? "chrome-extension://" + std::string(nmhost::kChromiumExtensionId) + "/" : nmhost::kGeckoExtensionId});
    EXPECT_EQ(manifest.value(m.chromium ? "allowed_origins" : "allowed_extensions", nlohmann::json()), allowed);
    EXPECT_FALSE(manifest.contains(m.chromium ? "allowed_extensions" : "allowed_origins"));
  }
  if (installed) {
    EXPECT_TRUE(fs::is_regular_file(installFolder() / "nmhost"));
  }
}

const fs::path kChromeExternal = fs::path("usr/share/google-chrome/extensions") /
                                 (std::string(nmhost::kChromiumExtensionId) + ".json");
const fs::path kEdgeExternal = fs::path("usr/share/microsoft-edge/extensions") /
                               (std::string(nmhost::kChromiumExtensionId) + ".json");

TEST(Package, PutsTheHostManifestWhereEveryBrowserReadsItAndRemovalAndPurgeTakeItAway) {
  // What a check of the installation looks for is where the package puts it.
  std::set<std::string> listed, expected;
  for (const nmhost::SystemBrowser& b : nmhost::kSystemBrowsers) {
    for (const char* folder : b.manifestFolders) listed.insert(std::string(folder).substr(1));
  }
  for (const ManifestFolder& m : kManifestFolders) expected.insert(m.folder);
  EXPECT_EQ(listed, expected);

  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  ASSERT_EQ(dpkg(std::string("--install ") + BIDHAVEN_PACKAGE_DEB).status, 0);
  expectHostManifests(true);
  EXPECT_NE(productIni().find("Browsers=chromium,google-chrome,microsoft-edge,vivaldi,brave,firefox-esr\n"),
            std::string::npos)
      << productIni();
  // The stores' external-extension files come only with an address given to the build.
  EXPECT_EQ(fs::exists(root() / kChromeExternal), *BIDHAVEN_CHROME_UPDATE_URL != '\0');
  EXPECT_EQ(fs::exists(root() / kEdgeExternal), *BIDHAVEN_EDGE_UPDATE_URL != '\0');
  auto r = dpkg(std::string("--remove ") + kPackage);
  ASSERT_EQ(r.status, 0) << r.output;
  expectHostManifests(false);

  ASSERT_EQ(dpkg(std::string("--install ") + BIDHAVEN_PACKAGE_DEB).status, 0);
  r = dpkg(std::string("--purge ") + kPackage);
  ASSERT_EQ(r.status, 0) << r.output;
  expectHostManifests(false);
}

// Google Chrome and Microsoft Edge install the extension from their stores: a build given a
// store's update address carries the file that offers it (the user may refuse or remove it),
// and no policy forcing it in.
struct StoreCase {
  const char* name;
  const char* chrome;  // the address given to the build, "" none
  const char* edge;
};

class StoreExtension : public ::testing::TestWithParam<StoreCase> {};

TEST_P(StoreExtension, OffersItOnlyInTheBrowsersOfTheStoresGivenAndRemovesTheOffer) {
  const StoreCase& c = GetParam();
  const fs::path deb = buildPackageWith("--store-update-url " + shellQuote(std::string("chrome=") + c.chrome) +
                                        " --store-update-url " + shellQuote(std::string("edge=") + c.edge));
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  auto r = dpkg("--install " + shellQuote(deb.string()));
  ASSERT_EQ(r.status, 0) << r.output;
  for (const auto& [file, url] : {std::pair{kChromeExternal, c.chrome}, std::pair{kEdgeExternal, c.edge}}) {
    SCOPED_TRACE(file.string());
    if (*url == '\0') {
      EXPECT_FALSE(fs::exists(root() / file));
      continue;
    }
    ASSERT_TRUE(fs::is_regular_file(root() / file));
    EXPECT_EQ(nlohmann::json::parse(readFile(root() / file), nullptr, false),
              nlohmann::json({{"external_update_url", url}}));
  }
  for (const char* policies : {"etc/opt/chrome/policies", "etc/opt/edge/policies", "etc/chromium/policies",
                               "etc/brave/policies", "etc/opt/brave/policies", "etc/opt/vivaldi/policies"}) {
    EXPECT_FALSE(fs::exists(root() / policies)) << policies;
  }
  expectHostManifests(true);
  r = dpkg(std::string("--remove ") + kPackage);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(fs::exists(root() / kChromeExternal));
  EXPECT_FALSE(fs::exists(root() / kEdgeExternal));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreExtension,
    ::testing::Values(StoreCase{"ChromeOnly", "https://clients2.google.com/service/update2/crx", ""},
                      StoreCase{"ChromeAndEdge", "https://clients2.google.com/service/update2/crx",
                                "https://edge.microsoft.com/extensionwebstorebase/v1/crx"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Package, RefusesAStoreAddressThatIsNotHttps) {
  for (const char* url : {"clients2.google.com/service/update2/crx", "http://clients2.google.com/service/update2/crx"}) {
    testsupport::RunResult r;
    const fs::path out = buildPackageWith("--store-update-url " + shellQuote(std::string("chrome=") + url), &r);
    EXPECT_NE(r.status, 0) << url;
    EXPECT_NE(r.output.find("the chrome store's update address is not an https address"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(out));
  }
}
#endif

// The empty list from /dev/null suppresses no tags, and --fail-on turns errors and warnings into a
// non-zero exit status. The output is searched for both markers as well, so a failure shows which
// kind was reported.
TEST(Package, IsLintianClean) {
  // Tags the package overrides carry their reason in the override file.
  auto r = run(std::string("lintian --fail-on error,warning --suppress-tags-from-file /dev/null ") + BIDHAVEN_PACKAGE_DEB);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("E: "), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("W: "), std::string::npos) << r.output;
}

}  // namespace
