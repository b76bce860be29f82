/*
 * Helpers the setup tests share: they build packages and add-on archives, run dpkg against the
 * private root, and feed programs scripted dialog answers. The package database and the log live
 * under root(), so preparePackageDatabase has to run before dpkg can install there, and
 * installedVersion then reads that same database. Dialog scripting travels through environment
 * variables, so useDialogScript has to come before the program under test starts, and transcript
 * reads back what was shown. Commands go through a shell, which is why paths pass through
 * shellQuote.
 */
#include "setup_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace setuptest {

namespace fs = std::filesystem;
using testsupport::root;
using testsupport::run;

// A single quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
// added, and the string reopened: it's becomes 'it'\''s'. An empty string becomes '', which still
// counts as one argument.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Fills the private dpkg database with the real machine's records of the package's dependencies,
// so dpkg finds them installed. Naming one in `without` leaves it out, as on a machine that lacks
// it. A failed ASSERT returns from here only; the calling test runs on.
void preparePackageDatabase(const fs::path& package, const std::string& without) {
  fs::path admin = root() / "var/lib/dpkg";
  for (const char* d : {"info", "updates", "triggers"}) fs::create_directories(admin / d);
  fs::create_directories(root() / "var/log");
  testsupport::writeFile(admin / "available", "");
  auto depends = run("dpkg-deb --field " + shellQuote(package.string()) + " Depends", false);
  ASSERT_EQ(depends.status, 0) << depends.output;
  std::string status;
  std::stringstream list(depends.output);
  std::string item;
  // From "libc6 (>= 2.34), zlib1g" this takes libc6 and zlib1g: reading one word skips the leading
  // space and drops the version condition. Of alternatives "a | b" only a is taken.
  while (std::getline(list, item, ',')) {
    std::stringstream words(item);
    std::string name;
    words >> name;
    if (name.empty() || name == without) continue;
    // A virtual package (libspdlog1.10-fmt9) stands for the real one that provides it.
    auto provider = run("dpkg-query --show --showformat='${Package} ${Provides}\\n' | grep -E " +
                            shellQuote("^[^ ]+ (.*[ ,])?" + name + "( |,|$)") + " | cut -d' ' -f1 | head -1",
                        false);
    // The provider replaces the name only when dpkg has no record of the name itself.
    if (run("dpkg-query --status " + shellQuote(name) + " >/dev/null 2>&1").status != 0 && !provider.output.empty()) {
      name = provider.output.substr(0, provider.output.find('\n'));
    }
    auto stanza = run("dpkg-query --status " + shellQuote(name), false);
    ASSERT_EQ(stanza.status, 0) << "the real machine lacks " << name;
    status += stanza.output;
    if (status.back() != '\n') status += '\n';
    // An empty line ends a stanza in dpkg's status file; without it two packages would run
    // together.
    status += '\n';
    auto arch = run("dpkg-query --showformat='${Package}:${Architecture}' --show " + shellQuote(name), false);
    // dpkg names the list file with or without the architecture, depending on the package, so both
    // forms are written.
    testsupport::writeFile(admin / "info" / (name + ".list"), "");
    testsupport::writeFile(admin / "info" / (arch.output + ".list"), "");
  }
  testsupport::writeFile(admin / "status", status);
}

// Repacks the built package under another version; an empty argument leaves its option out. The
// path comes back even if the build failed, with the failure recorded by EXPECT.
fs::path buildPackage(const std::string& version, const std::string& drop, const std::string& broken,
                      const std::string& failingCall) {
  fs::path out = testsupport::freshDir("package") / ("v" + version + ".deb");
  auto r = run(std::string(BIDHAVEN_PYTHON) + " " + BIDHAVEN_PACKAGE_SCRIPT + " --from " + BIDHAVEN_PACKAGE_DEB +
               " --compression none --version " + version + " --out " + shellQuote(out.string()) +
               (drop.empty() ? "" : " --drop " + shellQuote(drop)) +
               (broken.empty() ? "" : " --broken " + shellQuote(broken)) +
               (failingCall.empty() ? "" : " --failing-call " + shellQuote(failingCall)));
  EXPECT_EQ(r.status, 0) << r.output;
  return out;
}

fs::path makeXpi(const std::string& change) {
  fs::path dir = testsupport::freshDir("xpi");
  fs::path content = dir / "content";
  fs::create_directories(content / "META-INF");
  std::string names;
  for (const auto& e : fs::directory_iterator(fs::path(BIDHAVEN_SOURCE_DIR) / "webextension")) {
    const std::string ext = e.path().extension().string();
    if (ext != ".js" && ext != ".json") continue;
    std::string text = testsupport::readFile(e.path());
    if (change == "another-id" && e.path().filename() == "manifest.json") {
      // 23 is the length of the id being replaced. If the manifest's id changes, find returns npos
      // and replace throws.
      text.replace(text.find("nmhost@bidhaven.example"), 23, "other@elsewhere.example");
    }
    if (change == "another-version" && e.path().filename() == "page.js") text += "\n// an older build\n";
    testsupport::writeFile(content / e.path().filename(), text);
    names += " " + shellQuote(e.path().filename().string());
  }
  // Left out of `names`, the empty META-INF folder does not reach the archive.
  if (change != "unsigned") {
    for (const char* f : {"manifest.mf", "mozilla.sf", "mozilla.rsa"}) {
      testsupport::writeFile(content / "META-INF" / f, std::string("stand-in for ") + f + "\n");
    }
    names += " META-INF";
  }
  fs::path xpi = dir / "signed.xpi";
  if (change == "not-a-zip") {
    testsupport::writeFile(xpi, "not an archive\n");
    return xpi;
  }
  // Running inside the content folder keeps the archive's entries relative, so manifest.json sits
  // at its top level.
  auto r = run("cd " + shellQuote(content.string()) + " && " + BIDHAVEN_PYTHON + " -m zipfile -c " +
               shellQuote(xpi.string()) + names);
  EXPECT_EQ(r.status, 0) << r.output;
  return xpi;
}

fs::path buildPackageWithXpi(const fs::path& xpi, testsupport::RunResult* output) {
  return buildPackageWith("--firefox-xpi " + shellQuote(xpi.string()), output);
}

// `options` reaches the shell as it is, so callers quote their own values. Passing `output` hands
// over the result unchecked, for builds that may be meant to fail; with null, success is expected.
fs::path buildPackageWith(const std::string& options, testsupport::RunResult* output) {
  fs::path out = testsupport::freshDir("package") / "rebuilt.deb";
  auto r = run(std::string(BIDHAVEN_PYTHON) + " " + BIDHAVEN_PACKAGE_SCRIPT + " --manifest " + BIDHAVEN_PACKAGE_MANIFEST +
               " --compression none " + options + " --out " + shellQuote(out.string()));
  if (output != nullptr) {
    *output = r;
  } else {
    EXPECT_EQ(r.status, 0) << r.output;
  }
  return out;
}

// The script option lets maintainer scripts run without a chroot into the private root, which has
// no shell of its own from preparePackageDatabase.
testsupport::RunResult dpkg(const std::string& arguments) {
  std::string r = root().string();
  return run("dpkg --root=" + shellQuote(r) + " --log=" + shellQuote(r + "/var/log/dpkg.log") +
             " --force-script-chrootless " + arguments);
}

std::string installedVersion() {
  auto q = run("dpkg-query --admindir=" + shellQuote((root() / "var/lib/dpkg").string()) +
                   " --showformat='${db:Status-Status} ${Version}' --show " + kPackage + " 2>/dev/null",
               false);
  // Only the state "installed" counts: "installed 1.0.0" gives "1.0.0" after its 10-character
  // prefix, while a removed package with "config-files 1.0.0" gives "".
  if (q.status != 0 || q.output.rfind("installed ", 0) != 0) return "";
  return q.output.substr(10);
}

// The variables stay set in this process until the next call, and programs started later inherit
// them.
void useDialogScript(const std::vector<std::string>& lines) {
  fs::path script = testsupport::freshDir("dialogs") / "script.jsonl";
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  testsupport::writeFile(script, text);
  setenv("BIDHAVEN_UI_SCRIPT", script.c_str(), 1);
  setenv("BIDHAVEN_UI_TRANSCRIPT", (script.parent_path() / "transcript.jsonl").c_str(), 1);
  setenv("BIDHAVEN_UI", "scripted", 1);
}

std::vector<nlohmann::json> transcript() {
  std::vector<nlohmann::json> out;
  const char* t = std::getenv("BIDHAVEN_UI_TRANSCRIPT");
  // No file means no dialog has been recorded, which counts as an empty transcript.
  if (t == nullptr || !fs::exists(t)) return out;
  std::stringstream lines(testsupport::readFile(t));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

void expectScenarioPageWorks(const std::string& browser) {
  SCOPED_TRACE(browser);
  const std::string page = std::string(BIDHAVEN_SOURCE_DIR) + "/tests/fixtures/pages/plugin-scenario.html";
  fs::path dir = testsupport::freshDir("vendor");
  fs::path draft = dir / "offer.tender";
  // The save answer lacks the extension while the open answer has it, so the last check also shows
  // that the page's save added ".tender".
  useDialogScript({R"({"dialog":"file-save","answer":")" + (dir / "offer").string() + R"("})",
                   R"({"dialog":"file-open","answer":")" + draft.string() + R"("})"});
  auto r = run(shellQuote((fs::path(BIDHAVEN_BIN_DIR) / browser).string()) + " --timeout 60 " + shellQuote(page));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[scenario] created"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[scenario] LoadProposal gave the saved draft"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(draft));
}

// The file is looked for before the clock, so even a zero limit checks once. Existence says
// nothing about complete content; a writer should rename the finished file into place.
bool waitForFile(const fs::path& p, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace setuptest
