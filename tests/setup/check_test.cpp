// bidhaven-check as installed by the package into a private machine root, with a browser's
// traces planted as the browser leaves them (its program, a profile whose preferences list the
// extension): all ok after installation, then one problem planted per case, reported with its
// fix, and --fix mending what the package owns. The site cases use the demo site (nginx,
// started by site/run-site).
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <functional>

#include "platform/certstore/certstore.h"
#include "setup_test_support.h"
#include "testcerts.h"

namespace {

namespace fs = std::filesystem;
namespace cs = platform::certstore;
using namespace setuptest;
using nlohmann::json;
using testsupport::readFile;
using testsupport::root;
using testsupport::run;
using testsupport::writeFile;

constexpr const char* kPassphrase = "demo passphrase 5-Elm";
constexpr const char* kChromiumId = "dhjnhmigjnfgolgfmmipmidkcnjmfifd";
constexpr const char* kManifest = "etc/chromium/native-messaging-hosts/kel.bidhaven.nmhost.json";

fs::path installFolder() { return root() / "opt/Kel Bidhaven"; }

// The package of this build, or the same built with the Firefox extension signed.
void install(bool signedFirefox = false) {
  const fs::path package = signedFirefox ? buildPackageWithXpi(makeXpi()) : fs::path(BIDHAVEN_PACKAGE_DEB);
  preparePackageDatabase(package);
  auto r = dpkg("--install " + shellQuote(package.string()));
  ASSERT_EQ(r.status, 0) << r.output;
}

// Firefox ESR as it looks once started: its program and a profile whose extensions.json lists
// the extension as Firefox left it.
void plantFirefox(bool userDisabled) {
  writeFile(root() / "usr/bin/firefox-esr", "#!/bin/sh\n");
  json addon = {{"id", "nmhost@bidhaven.example"}, {"location", "app-system-share"}, {"active", !userDisabled},
                {"userDisabled", userDisabled}, {"appDisabled", false}, {"signedState", 2}};
  writeFile(root() / "home/.mozilla/firefox/x7k2.default-esr/prefs.js", "");
  writeFile(root() / "home/.mozilla/firefox/x7k2.default-esr/extensions.json",
            json{{"schemaVersion", 36}, {"addons", json::array({addon})}}.dump());
}

// A browser as it looks once installed and started: its program and a profile whose
// preferences hold the extension in the given state (1 enabled, 0 disabled).
void plantChromium(int state = 1) {
  writeFile(root() / "usr/bin/chromium", "#!/bin/sh\n");
  fs::permissions(root() / "usr/bin/chromium", fs::perms(0755));
  json prefs = {{"extensions", {{"settings", {{kChromiumId, {{"state", state}, {"location", 8}}}}}}}};
  writeFile(root() / "home/.config/chromium/Default/Preferences", prefs.dump());
}

struct Made {
  cs::Bytes der;
  testcerts::Key key;
};

// A vendor's certificate in the user's store, its key under kPassphrase (or without key).
Made addCertificate(const std::string& cn, long notBeforeDays, long notAfterDays, bool withKey = true,
                    testcerts::Key issuerKey = nullptr, std::vector<testcerts::Rdn> issuer = {}) {
  testcerts::CertOptions o;
  o.subject = {{{"O", "Vendor Ltd"}}, {{"CN", cn}}};
  o.issuer = std::move(issuer);
  o.notBeforeDays = notBeforeDays;
  o.notAfterDays = notAfterDays;
  o.key = testcerts::rsaKey();
  o.issuerKey = issuerKey;
  o.serialHex = std::to_string(1000 + notAfterDays);
  Made m{testcerts::makeCert(o), o.key};
  cs::NewKey key;
  if (withKey) key = {cs::KeyKind::EncryptedFile, cs::encryptPrivateKey(o.key.get(), kPassphrase), {}};
  cs::addCertificate("My", cs::StoreLocation::CurrentUser, m.der, key);
  return m;
}
Made addGoodCertificate() { return addCertificate("Dana Vendor", -1, 365); }

// The demo site, started for the test and stopped with it.
class DemoSite {
 public:
  DemoSite() : state_(testsupport::freshDir("site")) {
    auto r = run(std::string(BIDHAVEN_SOURCE_DIR) + "/site/run-site " + shellQuote(state_.string()) + " " +
                 BIDHAVEN_BHVERIFY + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    url_ = r.output.substr(0, r.output.find('\n'));
    setenv("SSL_CERT_FILE", (state_ / "pki/ca.pem").c_str(), 1);  // the site's CA is trusted here
  }
  ~DemoSite() { run(std::string(BIDHAVEN_SOURCE_DIR) + "/site/stop-site " + shellQuote(state_.string())); }
  const std::string& url() const { return url_; }
  // A certificate the site's CA issued, as a vendor gets it.
  void addVendorCertificate() const {
    FILE* f = fopen((state_ / "pki/ca.key").c_str(), "r");
    ASSERT_NE(f, nullptr);
    testcerts::Key ca(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
    fclose(f);
    addCertificate("Dana Vendor", -1, 20, true, ca, {{{"O", "Demo Tender Authority"}}, {{"CN", "Demo Tender CA"}}});
  }

 private:
  fs::path state_;
  std::string url_;
};

struct Report {
  int status = -1;
  json lines;
  std::string raw;
  // The first line of the area whose text holds `has`, or null.
  json find(const std::string& area, const std::string& has) const {
    for (const json& l : lines)
      if (l["area"] == area && l["text"].get<std::string>().find(has) != std::string::npos) return l;
    return nullptr;
  }
  std::vector<std::string> problems() const {
    std::vector<std::string> out;
    for (const json& l : lines)
      if (l["status"] == "problem") out.push_back(l["text"]);
    return out;
  }
};

// Runs the installed check (through `wrap`, a shell command that ends by running what follows).
Report runCheck(const std::string& args, const std::string& wrap = "") {
  // (The package's /usr/bin/bidhaven-check links to the install folder of the real machine.)
  const std::string program = shellQuote((installFolder() / "bidhaven-check").string());
  const fs::path errors = testsupport::freshDir("check") / "stderr";
  auto r = run(wrap + program + " --json " + args + " 2>" + shellQuote(errors.string()), false);
  Report rep{r.status, nullptr, r.output + readFile(errors)};
  json j = json::parse(r.output, nullptr, false);
  if (j.is_object()) rep.lines = j["lines"];
  return rep;
}

struct Case {
  std::string name;
  std::function<void(std::string& args, std::string& wrap)> plant;
  std::string area, textHas, fixHas;  // the line expected; textHas "" expects all ok
  std::string status = "problem";
  bool fixMends = false;
  bool signedFirefox = false;  // the package carries the signed Firefox extension
};

std::string freePort() {
  auto r = run(std::string(BIDHAVEN_PYTHON) +
                   " -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); print(s.getsockname()[1])'",
               false);
  return r.output.substr(0, r.output.find('\n'));
}

std::unique_ptr<DemoSite> site;

const std::vector<Case>& cases() {
  static const std::vector<Case> list = {
      {"AllOkAfterInstall", [](std::string&, std::string&) { addGoodCertificate(); }, "", "", ""},
      {"ManifestRemoved", [](std::string&, std::string&) { addGoodCertificate(); fs::remove(root() / kManifest); },
       "browsers", "host manifest is missing from /etc/chromium/native-messaging-hosts", "--fix", "problem", true},
      {"ManifestNotOurs",
       [](std::string&, std::string&) {
         addGoodCertificate();
         fs::remove(root() / kManifest);
         writeFile(root() / kManifest, R"({"name":"kel.bidhaven.nmhost","path":"/opt/Kel Bidhaven/nmhost","type":"stdio",)"
                   R"("allowed_origins":["chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/"]})");
       },
       "browsers", "is not the helper's (our extension is not allowed)", "--fix", "problem", true},
      {"ExtensionFolderRemoved",
       [](std::string&, std::string&) {
         addGoodCertificate();
         fs::remove_all(root() / "usr/share/chromium/extensions/bidhaven-tender-helper");
       },
       "files", "missing: /usr/share/chromium/extensions/bidhaven-tender-helper", "Repair"},
      {"ExtensionDisabled", [](std::string&, std::string&) { addGoodCertificate(); plantChromium(0); },
       "browsers", "disabled in the profile \"Default\"", "chrome://extensions"},
      {"RegistrationRemoved",
       [](std::string&, std::string&) {
         addGoodCertificate();
         auto r = run(shellQuote((installFolder() / "bhreg").string()) +
                      " delete 'HKLM\\Software\\Classes\\Kel.BidhavenHelper' --tree");
         ASSERT_EQ(r.status, 0) << r.output;
       },
       "registrations", "Not registered: the helper component", "--fix", "problem", true},
      {"ExpiredCertificate", [](std::string&, std::string&) { addGoodCertificate(); addCertificate("Old Vendor", -400, -5); },
       "certificates", "\"Old Vendor\"", "import-pkcs12"},
      {"CertificateWithoutKey",
       [](std::string&, std::string&) { addGoodCertificate(); addCertificate("Keyless Vendor", -1, 300, false); },
       "certificates", "\"Keyless Vendor\" (serial 1300) has no private key", "import-pkcs12"},
      {"CertificateExpiresSoon", [](std::string&, std::string&) { addCertificate("Late Vendor", -300, 10); },
       "certificates", "\"Late Vendor\"", "new certificate", "note"},
      {"NoCertificate", [](std::string&, std::string&) {}, "certificates", "No certificate with a usable key",
       "import-pkcs12"},
      {"CertificateOnAToken",
       [](std::string&, std::string&) {
         testcerts::useOwnSoftHsm(testsupport::freshDir("softhsm"));
         testcerts::Key key = testcerts::rsaKey();
         std::string log;
         ASSERT_TRUE(testcerts::makeToken("Vendor Card", "1234", testcerts::simpleCert("Card Vendor", "7A", key), key.get(),
                                          "a1", log))
             << log;
       },
       "certificates", "Token \"Vendor Card\" in slot ", "", "ok"},
      {"SiteNotFound",
       [](std::string& args, std::string&) { addGoodCertificate(); args = "--site https://no-such-host.invalid/"; },
       "site", "no-such-host.invalid cannot be found", "DNS"},
      {"SiteUnreachable",
       [](std::string& args, std::string&) { addGoodCertificate(); args = "--site https://127.0.0.1:" + freePort() + "/"; },
       "site", "cannot be reached on port", "firewall"},
      {"SiteAcceptsItsVendor",
       [](std::string& args, std::string&) {
         site = std::make_unique<DemoSite>();
         site->addVendorCertificate();
         useDialogScript({std::string(R"({"dialog":"secret","answer":")") + kPassphrase + "\"}"});
         args = "--site " + site->url();
       },
       "", "", ""},
      {"SiteRefusesClientCertificate",
       [](std::string& args, std::string&) {
         site = std::make_unique<DemoSite>();
         addGoodCertificate();  // self-issued: not from the site's authority
         useDialogScript({std::string(R"({"dialog":"secret","answer":")") + kPassphrase + "\"}"});
         args = "--site " + site->url();
       },
       "site", "refuses the certificate \"Dana Vendor\"", "Demo Tender CA"},
      {"TempFolderFull",
       [](std::string&, std::string& wrap) {
         addGoodCertificate();
         const std::string tmp = shellQuote((root() / "tmp").string());
         fs::create_directories(root() / "tmp");
         // A small file system of its own, really filled, in a mount namespace of the run.
         wrap = "unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=2m tmpfs \"$0\" || exit 97; "
                "dd if=/dev/zero of=\"$0/fill\" bs=64k 2>/dev/null; exec \"$@\"' " + tmp + " ";
       },
       "space", "temporary folder", "Delete files"},
      {"FlatpakBrowser",
       [](std::string&, std::string&) {
         addGoodCertificate();
         fs::create_directories(root() / "home/.local/share/flatpak/app/org.chromium.Chromium");
       },
       "browsers", "Chromium (Flatpak) is a Flatpak", "Debian package"},
      {"SnapFirefox",
       [](std::string&, std::string&) {
         addGoodCertificate();
         fs::create_directories(root() / "snap/firefox/current");
         writeFile(root() / "usr/libexec/xdg-desktop-portal", "");
       },
       "browsers", "Firefox (snap) is a snap", "choose Allow", "note"},
      {"FirefoxReadyWithTheSignedExtension", [](std::string&, std::string&) { addGoodCertificate(); plantFirefox(false); },
       "browsers", "Firefox ESR: the extension is installed and enabled in the profile \"x7k2.default-esr\"", "", "ok",
       false, true},
      {"FirefoxExtensionDisabled", [](std::string&, std::string&) { addGoodCertificate(); plantFirefox(true); },
       "browsers", "Firefox ESR: the extension is disabled in the profile \"x7k2.default-esr\"", "about:addons",
       "problem", false, true},
      {"UnsignedFirefoxExtension",
       [](std::string&, std::string&) {
         addGoodCertificate();
         writeFile(root() / "usr/bin/firefox-esr", "#!/bin/sh\n");
       },
       "browsers", "Firefox ESR cannot load the extension of this installation", "Use Chromium"},
  };
  return list;
}

class Check : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { site.reset(); }
};

TEST_P(Check, ReportsThePlantedProblemWithItsFix) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(install(c.signedFirefox));
  plantChromium();
  std::string args, wrap;
  ASSERT_NO_FATAL_FAILURE(c.plant(args, wrap));
  Report r = runCheck(args, wrap);
  if (r.status == 97) GTEST_SKIP() << "this machine lets no test mount a file system";
  ASSERT_TRUE(r.lines.is_array()) << r.raw;
  // What every case shares: the installed host answers, the browser has what it needs.
  EXPECT_FALSE(r.find("host", "starts and answers").is_null()) << r.raw;
  EXPECT_FALSE(r.find("browsers", "Chromium: the extension is installed and enabled").is_null() &&
               c.name != "ExtensionDisabled")
      << r.raw;
  if (c.textHas.empty()) {
    EXPECT_EQ(r.status, 0) << r.raw;
    EXPECT_TRUE(r.problems().empty()) << r.raw;
    return;
  }
  json line = r.find(c.area, c.textHas);
  ASSERT_FALSE(line.is_null()) << r.raw;
  EXPECT_EQ(line["status"], c.status) << line;
  EXPECT_NE(line["fix"].get<std::string>().find(c.fixHas), std::string::npos) << line;
  EXPECT_EQ(line["fixable"], c.fixMends) << line;
  if (c.status == "problem") {
    EXPECT_EQ(r.status, 1) << r.raw;
  } else {
    EXPECT_EQ(r.status, c.name == "SnapFirefox" ? 1 : 0) << r.raw;  // a snap Firefox also lacks the signed extension
    if (c.status == "ok") {
      EXPECT_TRUE(r.problems().empty()) << r.raw;
    }
    if (c.name == "CertificateOnAToken") {
      EXPECT_NE(line["text"].get<std::string>().find(" of the module libsofthsm2.so."), std::string::npos) << line;
      EXPECT_FALSE(r.find("certificates", "Certificate \"Card Vendor\" is on the token \"Vendor Card\"").is_null()) << r.raw;
    }
  }

  // --fix mends what the package owns and leaves the rest as it found it.
  if (c.name.rfind("Site", 0) == 0) return;  // nothing of a site is the package's
  Report after = runCheck("--fix " + args, wrap);
  if (c.fixMends) {
    EXPECT_TRUE(after.find(c.area, c.textHas).is_null()) << after.raw;
    EXPECT_EQ(after.status, 0) << after.raw;
  } else {
    EXPECT_FALSE(after.find(c.area, c.textHas).is_null()) << after.raw;
  }
}

INSTANTIATE_TEST_SUITE_P(Planted, Check, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// The bundle carries the report, the helper's logs and versions, and says so; never the key
// file, the key or the passphrase, even when they sit beside what it reads.
TEST(CheckBundle, HoldsTheReportLogsAndVersionsAndNoSecret) {
  ASSERT_NO_FATAL_FAILURE(install());
  plantChromium();
  Made cert = addGoodCertificate();
  const fs::path logs = root() / "home/.local/share/Kel.Bidhaven/log";
  writeFile(logs / "Bidhaven.log", "2027-01-05 10:00:00 Info PluginInit\r\n");
  const fs::path bundle = testsupport::freshDir("bundle") / "support.tar.gz";
  EXPECT_EQ(fs::read_symlink(root() / "usr/bin/bidhaven-check"), "/opt/Kel Bidhaven/bidhaven-check");
  auto r = run(shellQuote((installFolder() / "bidhaven-check").string()) + " --bundle " + shellQuote(bundle.string()));
  EXPECT_EQ(r.status, 0) << r.output;
  for (const char* member : {"report.txt", "report.json", "versions.txt", "logs/Bidhaven.log"})
    EXPECT_NE(r.output.find(std::string("  ") + member + " ("), std::string::npos) << member << "\n" << r.output;

  const fs::path out = bundle.parent_path() / "x";
  fs::create_directories(out);
  auto x = run("tar -xzf " + shellQuote(bundle.string()) + " -C " + shellQuote(out.string()));
  ASSERT_EQ(x.status, 0) << x.output;
  EXPECT_EQ(readFile(out / "logs/Bidhaven.log"), "2027-01-05 10:00:00 Info PluginInit\r\n");
  EXPECT_NE(readFile(out / "versions.txt").find(std::string(kPackage) + " 1.0.0"), std::string::npos);
  EXPECT_NE(readFile(out / "report.txt").find("All is well."), std::string::npos);

  // No secret, in any member: the passphrase, the key (its DER and its PEM body), the stored key file.
  std::string all = run("gzip -dc " + shellQuote(bundle.string()), false).output;
  ASSERT_GT(all.size(), 1024u);
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(cert.key.get(), &der);
  ASSERT_GT(n, 0);
  const std::string keyDer(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  EXPECT_EQ(all.find(kPassphrase), std::string::npos);
  EXPECT_EQ(all.find(keyDer.substr(keyDer.size() / 2, 64)), std::string::npos);
  const std::string pem = testcerts::keyPemClear(cert.key.get());
  EXPECT_EQ(all.find(pem.substr(pem.size() / 2, 48)), std::string::npos);
  EXPECT_EQ(all.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
}

}  // namespace
