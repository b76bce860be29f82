// The launcher on a whole machine, the way a vendor's machine runs it: apt-get with the
// package file, prerequisites resolved from the Debian registry, Repair as --reinstall and
// removal through apt. The machine is a throwaway copy of this one: an overlay whose lower
// layer is this machine's root (never written), in a mount namespace of the test's own, with
// every change landing in a folder of the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <sstream>

#include "setup_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace setuptest;
using testsupport::run;
using testsupport::RunResult;

constexpr int kOverlayRefused = 97;

class ThrowawayMachine {
 public:
  ThrowawayMachine() : dir_(testsupport::freshDir("machine")) {
    for (const char* d : {"upper", "work", "merged"}) fs::create_directories(dir_ / d);
  }

  // Runs a shell command as root inside the copy; kOverlayRefused when the copy cannot be made.
  RunResult run(const std::string& command) const {
    const std::string m = shellQuote((dir_ / "merged").string());
    const std::string mount =
        "mount -t overlay overlay -o lowerdir=/,upperdir=" + shellQuote((dir_ / "upper").string()) +
        ",workdir=" + shellQuote((dir_ / "work").string()) + " " + m + " && mount --bind /proc " + m +
        "/proc && mount --rbind /dev " + m + "/dev && mount --bind /sys " + m + "/sys || exit " +
        std::to_string(kOverlayRefused);
    // Without BIDHAVEN_ROOT the launcher and the tools work on the machine itself (the copy).
    const std::string inside = "exec chroot " + m + " env -u BIDHAVEN_ROOT sh -c " + shellQuote(command);
    return testsupport::run("unshare --mount --propagation private --fork sh -c " +
                            shellQuote(mount + "\n" + inside) + " 2>&1 </dev/null");
  }

  // What the copy changed: a path as its upper layer holds it.
  fs::path changed(const fs::path& path) const { return dir_ / "upper" / path.relative_path(); }

 private:
  fs::path dir_;
};

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// Prerequisites of the package the copy could lose: the installed, optional, non-essential
// packages of its Depends that the launcher itself does not need to start.
std::vector<std::string> optionalPrerequisites(const fs::path& launcher) {
  const std::string launcherNeeds =
      " " + run("ldd " + shellQuote(launcher.string()) +
                    " | awk '/=>/ { print $3 }' | xargs -r -n1 basename | xargs -r dpkg -S 2>/dev/null | "
                    "cut -d: -f1 | sort -u | tr '\\n' ' '",
                false)
                .output;
  auto depends = run("dpkg-deb --field " + shellQuote(BIDHAVEN_PACKAGE_DEB) + " Depends", false);
  std::stringstream list(depends.output);
  std::string item;
  std::vector<std::string> out;
  while (std::getline(list, item, ',')) {
    std::stringstream words(item);
    std::string name;
    words >> name;
    auto q = run("dpkg-query --showformat='${db:Status-Status}/${Priority}/${Essential}/${Protected}' --show " + shellQuote(name) +
                     " 2>/dev/null",
                 false);
    if (launcherNeeds.find(" " + name + " ") != std::string::npos) continue;
    if (q.status == 0 && std::regex_match(q.output, std::regex("installed/optional/(no)?/(no)?"))) out.push_back(name);
  }
  return out;
}

std::string fileHash(const fs::path& p) {
  if (!fs::exists(p)) return "<absent>";
  return firstLine(run("sha256sum " + shellQuote(p.string()), false).output);
}

TEST(LauncherOnMachine, AptInstallsWithPrerequisitesRepairsAndRemovesInAThrowawayCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "a copy of the machine needs root (mount namespaces, overlayfs, chroot)";
  const auto started = std::chrono::steady_clock::now();
  ThrowawayMachine machine;
  auto probe = machine.run("true");
  if (probe.status == kOverlayRefused || (probe.status != 0 && probe.output.find("unshare") != std::string::npos)) {
    GTEST_SKIP() << "this machine refuses a mount namespace or an overlay: " << probe.output;
  }
  ASSERT_EQ(probe.status, 0) << probe.output;

  // The machine's own state, which nothing here may change.
  const std::vector<fs::path> own = {"/var/lib/dpkg/status", "/var/lib/bidhaven/registry/machine.db",
                                     "/etc/bidhaven/npgate.config"};
  std::vector<std::string> before;
  for (const auto& p : own) before.push_back(fileHash(p));
  const bool ownInstallFolder = fs::exists("/opt/Kel Bidhaven");

  fs::path folder = testsupport::freshDir("setup");
  fs::copy_file(fs::path(BIDHAVEN_BIN_DIR) / "setup_launcher", folder / "setup");
  fs::copy_file(BIDHAVEN_PACKAGE_DEB, folder / "Setup.deb");
  const std::string launcher = "cd " + shellQuote(folder.string()) + " && ./setup --silent";
  const std::string bhreg = shellQuote((fs::path(BIDHAVEN_BIN_DIR) / "bhreg").string());
  const std::string status = "dpkg-query --showformat='${db:Status-Abbrev}${Version}' --show ";
  const std::string npapi = R"('HKLM\Software\MozillaPlugins\@KelBidhaven/npgate')";
  const std::string helper = R"('HKCR\Kel.BidhavenHelper\CLSID')";

  // A prerequisite missing from the copy, and not in apt's cache either: apt-get has to fetch
  // it from the Debian registry (reachable where CI runs). It goes the way an administrator
  // would remove it, with what needs it (apt refuses to install anything on a machine left
  // with broken dependencies), so the copy loses the one the fewest installed packages need.
  std::string candidates;
  for (const auto& p : optionalPrerequisites(folder / "setup")) candidates += " " + shellQuote(p);
  ASSERT_FALSE(candidates.empty()) << "no optional prerequisite in the package's Depends";
  auto r = machine.run("for p in" + candidates +
                       "; do echo \"$(apt-cache rdepends --installed --no-recommends --no-suggests --no-enhances \"$p\" | "
                       "tail -n +3 | wc -l) $p\"; "
                       "done | sort -n | head -1");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string prerequisite = firstLine(r.output.substr(r.output.find(' ') + 1));
  r = machine.run("DEBIAN_FRONTEND=noninteractive apt-get remove --yes " + shellQuote(prerequisite) +
                  " && rm -f /var/cache/apt/archives/" + prerequisite + "_*.deb && (" + status +
                  shellQuote(prerequisite) + " 2>/dev/null; true)");
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(r.output.find("ii "), std::string::npos) << r.output;

  // Installation.
  std::cout << "the copy lost " << prerequisite << "\n";
  r = machine.run(launcher);
  ASSERT_EQ(r.status, 0) << r.output;
  r = machine.run(status + kPackage + "; echo; " + status + shellQuote(prerequisite));
  EXPECT_EQ(r.output.substr(0, r.output.find('\n')), "ii 1.0.0") << r.output;
  EXPECT_EQ(r.output.substr(r.output.find('\n') + 1, 3), "ii ") << r.output;
  // apt's own record: its last installation brought the prerequisite along with the package.
  const std::string history = testsupport::readFile(machine.changed("/var/log/apt/history.log"));
  const size_t lastInstall = history.rfind("\nInstall: ");
  ASSERT_NE(lastInstall, std::string::npos) << history;
  const std::string installed = firstLine(history.substr(lastInstall + 1));
  EXPECT_NE(installed.find(" " + prerequisite + ":"), std::string::npos) << installed;
  EXPECT_NE(installed.find(std::string(kPackage) + ":"), std::string::npos) << installed;
  EXPECT_TRUE(fs::exists(machine.changed("/opt/Kel Bidhaven")));
#ifdef BIDHAVEN_HAS_NPGATE
  r = machine.run(bhreg + " query " + npapi + " Path");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.rfind("/opt/Kel Bidhaven/", 0), 0u) << r.output;
#endif
#ifdef BIDHAVEN_HAS_BHHELPERREG
  r = machine.run(bhreg + " query " + helper + " ''");
  EXPECT_EQ(r.output, "{C3ACCEC0-47C2-39D9-870C-22E2D319206D}\n");
#endif

  // Repair puts back a product file that went missing and keeps the administrator's settings.
  r = machine.run("f=$(dpkg -L " + std::string(kPackage) +
                  " | grep '^/opt/Kel Bidhaven/.*[.]so' | head -1) && rm \"$f\" && echo \"$f\" && "
                  "c=$(dpkg-query --showformat='${Conffiles}\\n' --show " + kPackage +
                  " | awk 'NF { print $1; exit }') && echo '# kept' >> \"$c\" && echo \"$c\"");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string removedFile = firstLine(r.output);
  const std::string settings = firstLine(r.output.substr(removedFile.size() + 1));
  ASSERT_EQ(settings.rfind("/etc/", 0), 0u) << r.output;
  r = machine.run(launcher);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(fs::exists(machine.changed(removedFile))) << removedFile;
  EXPECT_NE(testsupport::readFile(machine.changed(settings)).find("# kept"), std::string::npos) << settings;
  r = machine.run(status + kPackage);
  EXPECT_EQ(r.output, "ii 1.0.0");
#ifdef BIDHAVEN_HAS_NPGATE
  EXPECT_EQ(machine.run(bhreg + " query " + npapi + " Path").status, 0);
#endif

  // Removal.
  r = machine.run(launcher + " --remove");
  ASSERT_EQ(r.status, 0) << r.output;
  r = machine.run(status + kPackage + "; test -e '/opt/Kel Bidhaven' && echo ' folder left'");
  // Removed, not purged: the settings stay for the next installation.
  EXPECT_EQ(r.output, "rc 1.0.0");
  r = machine.run("cat " + shellQuote(settings));
  EXPECT_NE(r.output.find("# kept"), std::string::npos) << r.output;
#ifdef BIDHAVEN_HAS_NPGATE
  EXPECT_EQ(machine.run(bhreg + " query " + npapi).status, 1);
#endif
#ifdef BIDHAVEN_HAS_BHHELPERREG
  EXPECT_EQ(machine.run(bhreg + " query " + helper).status, 1);
#endif

  for (size_t i = 0; i < own.size(); ++i) EXPECT_EQ(fileHash(own[i]), before[i]) << own[i];
  EXPECT_EQ(fs::exists("/opt/Kel Bidhaven"), ownInstallFolder);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  RecordProperty("seconds", std::to_string(seconds));
  std::cout << "install, repair and removal in a copy of the machine: " << seconds << " s\n";
}

}  // namespace
