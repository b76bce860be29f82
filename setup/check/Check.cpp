/*
 * Runs a series of checks on an installation and turns each finding into a Line with a status, a
 * text, a hint and, for some problems, a repair closure. runChecks calls the checks in a fixed
 * order and they append to one shared vector; the browser check also collects the browser families
 * that the host check then starts the host for. Nothing is repaired while checking: repairAll
 * later walks the finished lines and runs the closures. The two report functions render the same
 * lines as text or JSON. Paths of the machine go through platform::rooted, so that everything also
 * works on a private machine root.
 */
#include "setup/check/Check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <p11-kit/p11-kit.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/certstore/certstore.h"
#include "platform/registry/registry.h"
#include "platform/win/locations.h"
#include "setup/check/Browsers.h"
#include "setup/check/Texts.h"

namespace check {

namespace fs = std::filesystem;
using json = nlohmann::json;
using text::fill;

namespace {

// The limit itself passes: 64 MiB free is fine, 63 is a problem.
constexpr uint64_t kMinFreeMiB = 64;
// Compared with whole days left: 29 gives a note, 30 does not.
constexpr int kExpiryWarningDays = 30;

// These three builders fix what a status may carry: an ok line has neither hint nor repair, a note
// has a hint only, and just a problem can have a repair.
Line ok(std::string area, std::string t) { return {std::move(area), Status::Ok, std::move(t), {}, {}}; }
Line note(std::string area, std::string t, std::string fix) {
  return {std::move(area), Status::Note, std::move(t), std::move(fix), {}};
}
Line problem(std::string area, std::string t, std::string fix, std::function<std::string()> repair = {}) {
  return {std::move(area), Status::Problem, std::move(t), std::move(fix), std::move(repair)};
}

// For opening files. Where the path is shown to the user or stored in a link, kInstallFolder is
// used as it stands, without the machine root.
fs::path installFolder() { return platform::rooted(kInstallFolder); }
std::string hostFileName() { return std::string(kHostName) + ".json"; }

// A file that cannot be opened reads as empty text. The JSON callers rely on this: empty text does
// not parse to an object, so a missing file and a damaged one take the same path.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Looks at the entry itself and does not follow a link, so a link whose target is missing still
// counts as present.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A path of the machine as the machine would resolve it: links with absolute targets (the
// package's manifest links point into the install folder) stay inside the machine root.
fs::path resolved(fs::path machinePath) {
  std::error_code ec;
  // The bound ends a circle of links; after 16 steps the last path reached is returned.
  for (int i = 0; i < 16; ++i) {
    fs::path here = platform::rooted(machinePath);
    if (!fs::is_symlink(here, ec)) return here;
    fs::path target = fs::read_symlink(here, ec);
    if (ec) return here;
    // An absolute target replaces the path and gets the machine root again in the next round; a
    // relative one counts from the link's own folder, so "../b" in /etc/x becomes /etc/x/../b.
    machinePath = target.is_absolute() ? target : machinePath.parent_path() / target;
  }
  return platform::rooted(machinePath);
}

std::string date(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // UTC, so the printed day does not depend on the machine's time zone: 86400 gives 1970-01-02.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// ---- Installed files and registrations ----------------------------------------------------

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// The arguments go to a shell as they are, so the caller must quote whatever needs it. status
// receives the tool's exit code, or -1 when it could not be started or did not exit normally;
// output may be returned even when the status is not 0.
std::string dpkgQuery(const std::string& arguments, int& status) {
  // The package database through its own tool (on a private machine root, the root's).
  std::string command = "dpkg-query ";
  // Without this option dpkg-query would read the running system's database although the files are
  // looked for below the private root.
  if (!platform::machineRoot().empty())
    command += "--admindir=" + shellQuote((platform::machineRoot() / "var" / "lib" / "dpkg").string()) + " ";
  // Error messages are dropped; callers judge by status and output alone.
  command += arguments + " 2>/dev/null";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

namespace {

void checkFiles(std::vector<Line>& out) {
  int status = 0;
  std::istringstream in(dpkgQuery(std::string("--listfiles ") + kPackageName, status));
  // "Not installed" needs both signs: no product.ini and a package unknown to dpkg. If only one of
  // them holds, the check goes on and names what is missing path by path.
  if (!fs::exists(installFolder() / "product.ini") && status != 0) {
    out.push_back(problem("files", fill(text::kNotInstalled, {std::string(kInstallFolder) + "/product.ini"}),
                          text::tr(text::kFixInstall)));
    return;
  }
  std::string line;
  size_t files = 0;
  std::vector<std::string> missing;
  while (std::getline(in, line)) {
    // dpkg lists the root directory as "/."; it says nothing about the package.
    if (line.empty() || line == "/.") continue;
    // The host's manifests have lines of their own, for the browsers that read them.
    if (fs::path(line).filename() == hostFileName()) continue;
    ++files;
    // A link the package ships counts as there even when its target is gone; the target, if
    // packaged, has its own entry in the list.
    if (!present(platform::rooted(line))) missing.push_back(line);
  }
  if (!fs::exists(installFolder() / "product.ini")) missing.push_back(std::string(kInstallFolder) + "/product.ini");
  for (const std::string& m : missing) out.push_back(problem("files", fill(text::kFileMissing, {m}), text::tr(text::kFixRepair)));
  if (missing.empty()) out.push_back(ok("files", fill(text::kFilesOk, {std::to_string(files)})));
}

// A failed read gives an empty string, which the registration check treats as "not registered".
std::string registryString(HKEY root, const std::string& key, const std::string& value) {
  std::u16string v;
  namespace reg = platform::registry;
  if (reg::readString(root, reg::utf16(key), reg::utf16(value), v) != ERROR_SUCCESS) return {};
  return reg::utf8(v);
}

// Registers again with the installed package's own configuration step.
std::string repairRegistrations() {
  int status = 0;
  // Asks dpkg where it keeps the package's postinst script. The newline that ends the output has
  // to go, or it would become part of the quoted file name.
  std::string postinst = dpkgQuery(std::string("--control-path ") + kPackageName + " postinst", status);
  while (!postinst.empty() && postinst.back() == '\n') postinst.pop_back();
  if (status != 0 || postinst.empty()) return "the package's configuration step is not there";
  std::string command = shellQuote(postinst) + " configure >/dev/null 2>&1";
  // Set for this one command only; it tells the script to work below the private root.
  if (!platform::machineRoot().empty()) command = "DPKG_ROOT=" + shellQuote(platform::machineRoot().string()) + " " + command;
  int rc = std::system(command.c_str());
  // Only the exit status is known here, so the message goes by the user: without root rights, lack
  // of permission is the likely cause.
  if (rc != 0) return geteuid() == 0 ? "the registration step failed" : "run it as root (sudo)";
  // An empty string means success for each repair; repairAll takes anything else as the reason of
  // the failure.
  return "";
}

void checkRegistrations(std::vector<Line>& out) {
  std::error_code ec;
  // No line is needed here, since checkFiles has already reported the missing product.ini.
  if (!fs::exists(installFolder() / "product.ini", ec)) return;
  struct Item {
    const char* what;
    std::string file;  // the registered file, "" when the key is not there
  };
  std::vector<Item> items;
  // The plug-in's registration is expected only where one of its files is installed; the helper's
  // is expected wherever product.ini exists.
  if (fs::exists(installFolder() / "npgate.so", ec) || fs::exists(installFolder() / "libnpgate.so", ec)) {
    items.push_back({"the NPAPI plug-in npgate",
                     registryString(HKEY_LOCAL_MACHINE, "Software\\MozillaPlugins\\@KelBidhaven/npgate", "Path")});
  }
  // The component is found in two steps: its name gives the class id, and the class id's key gives
  // the library. Without a class id the second lookup is skipped and the item counts as missing.
  const std::string clsid = registryString(HKEY_CLASSES_ROOT, "Kel.BidhavenHelper\\CLSID", "");
  items.push_back({"the helper component Kel.BidhavenHelper",
                   clsid.empty() ? "" : registryString(HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\InprocServer32", "")});
  for (const Item& i : items) {
    // Three outcomes: no registered file, a registered file that does not exist, and a good one.
    // The first two share one repair, which registers everything anew.
    if (i.file.empty()) {
      out.push_back(problem("registrations", fill(text::kRegistrationMissing, {i.what}), text::tr(text::kFixRunFix),
                            repairRegistrations));
    } else if (!fs::exists(platform::rooted(i.file), ec)) {
      out.push_back(problem("registrations", fill(text::kRegistrationBroken, {i.what, i.file}), text::tr(text::kFixRunFix),
                            repairRegistrations));
    } else {
      out.push_back(ok("registrations", fill(text::kRegistrationOk, {i.what})));
    }
  }
}

// ---- Browsers --------------------------------------------------------------------------------

bool anyPresent(const std::vector<std::string>& machinePaths) {
  for (const auto& p : machinePaths) {
    // "~/" means the user's home and the two characters are cut off before joining; any other path
    // belongs to the machine root.
    const fs::path where = p.rfind("~/", 0) == 0 ? platform::userHome() / p.substr(2) : platform::rooted(p);
    if (present(where)) return true;
  }
  return false;
}

// Returns the first reason why a browser would not start our host from this manifest, or an empty
// string when all tests pass. The reason ends up in the report's text.
std::string manifestProblem(const fs::path& file, Family family) {
  // With exceptions off, broken JSON gives a discarded value, which is no object and is caught by
  // the next test.
  json m = json::parse(readAll(file), nullptr, false);
  if (!m.is_object()) return "not JSON";
  if (m.value("name", "") != kHostName) return "another name";
  const std::string path = m.value("path", "");
  // Existence is not enough: the program must be executable for the user who runs the check.
  if (path.empty() || access(platform::rooted(path).c_str(), X_OK) != 0) return "its program " + path + " is missing";
  // Chromium lists origins with scheme and closing slash, Firefox bare extension ids. The
  // comparison is exact, so an origin without its slash does not count.
  const char* list = family == Family::Chromium ? "allowed_origins" : "allowed_extensions";
  const std::string ours =
      family == Family::Chromium ? std::string("chrome-extension://") + kChromiumId + "/" : std::string(kGeckoId);
  if (!m.contains(list) || !m[list].is_array()) return std::string("no ") + list;
  for (const auto& v : m[list])
    if (v.is_string() && v.get<std::string>() == ours) return "";
  return "our extension is not allowed";
}

// Puts a browser's manifest back as the package ships it: Chromium's folders link to the
// manifest in the install folder, Firefox's holds a copy of it.
std::function<std::string()> manifestRepair(const std::string& folder, Family family) {
  // Folder and family are captured by value, because the closure runs long after the browser loop
  // that made it has ended.
  return [folder, family]() -> std::string {
    std::error_code ec;
    const fs::path dir = platform::rooted(folder);
    const fs::path file = dir / hostFileName();
    const std::string inside = std::string(family == Family::Chromium ? "chromium-" : "firefox-") + hostFileName();
    const fs::path source = installFolder() / inside;
    if (!fs::exists(source, ec)) return "no " + source.string() + " (run the setup again and choose Repair)";
    fs::create_directories(dir, ec);
    // The old entry goes first: a link cannot be created over an existing name, and copying onto a
    // leftover link would write into the file it points to.
    fs::remove(file, ec);
    if (family == Family::Chromium) {
      // The link stores the path without the machine root, as the installed system would see it;
      // resolved() adds the root again when it follows the link.
      fs::create_symlink(fs::path(kInstallFolder) / inside, file, ec);
    } else {
      fs::copy_file(source, file, fs::copy_options::overwrite_existing, ec);
      // The browser runs as an ordinary user and must be able to read the copy.
      if (!ec) fs::permissions(file, fs::perms(0644), ec);
    }
    // Each call resets ec, so this reports the last step tried. A folder that could not be created
    // shows up here as well, because the link or copy then fails.
    if (ec) return ec.message() + (geteuid() == 0 ? "" : "; run it as root (sudo)");
    return "";
  };
}

// The flags mean something only together with found. A Chromium profile never sets refused; a
// Firefox one sets it only for an extension that is not enabled.
struct ExtensionState {
  bool found = false;
  bool enabled = false;
  bool refused = false;  // Firefox: not signed
};

ExtensionState chromiumExtension(const fs::path& profile) {
  ExtensionState s;
  // The first of the two files that has an entry for our extension decides; the other is then not
  // read.
  for (const char* name : {"Secure Preferences", "Preferences"}) {
    json p = json::parse(readAll(profile / name), nullptr, false);
    if (!p.is_object()) continue;
    const json* e = nullptr;
    try {
      // at() throws at whichever level is missing, so one catch covers a profile without
      // extensions and one without ours, and the search moves on to the next file.
      e = &p.at("extensions").at("settings").at(kChromiumId);
    } catch (const json::exception&) {
      continue;
    }
    s.found = true;
    // Enabled unless something speaks against it: a numeric state other than 1 or a reason for
    // disabling. An entry with neither field counts as enabled.
    bool enabled = true;
    if (e->contains("state") && (*e)["state"].is_number() && (*e)["state"].get<int>() != 1) enabled = false;
    if (e->contains("disable_reasons")) {
      const json& r = (*e)["disable_reasons"];
      // The reasons may be a number, where 0 means none, or a list, where an empty one means none.
      if ((r.is_number() && r.get<int>() != 0) || (r.is_array() && !r.empty())) enabled = false;
    }
    s.enabled = enabled;
    return s;
  }
  return s;
}

ExtensionState firefoxExtension(const fs::path& profile) {
  ExtensionState s;
  json p = json::parse(readAll(profile / "extensions.json"), nullptr, false);
  if (!p.is_object() || !p.contains("addons") || !p["addons"].is_array()) return s;
  for (const json& a : p["addons"]) {
    if (!a.is_object() || a.value("id", "") != kGeckoId) continue;
    s.found = true;
    s.enabled = a.value("active", false);
    // Inactive without the user having switched it off means that Firefox itself refused it.
    // Active false with userDisabled false gives refused; with userDisabled true it is merely
    // disabled, and the user is told to enable it.
    s.refused = !s.enabled && !a.value("userDisabled", false);
  }
  return s;
}

// The profiles of a browser: the folders below its data folder holding its preference file.
std::vector<fs::path> profiles(const fs::path& dataFolder, Family family) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A data folder that does not exist gives an empty list here, which checkBrowsers reports as a
  // browser without a profile.
  for (const auto& e : fs::directory_iterator(dataFolder, ec)) {
    if (!e.is_directory(ec)) continue;
    const std::string n = e.path().filename().string();
    // Chromium keeps these two for its own use and for guest sessions, so an extension missing
    // from them is no finding.
    if (n == "System Profile" || n == "Guest Profile") continue;
    if (fs::exists(e.path() / (family == Family::Chromium ? "Preferences" : "prefs.js"), ec) ||
        fs::exists(e.path() / "extensions.json", ec))
      out.push_back(e.path());
  }
  // Directory order is arbitrary; sorting keeps reports comparable between runs.
  std::sort(out.begin(), out.end());
  return out;
}

// True only if product.ini has exactly this line; a carriage return at its end is ignored. No file
// or no such line counts as unsigned.
bool firefoxSigned() {
  std::ifstream in(installFolder() / "product.ini");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "FirefoxExtension=signed") return true;
  }
  return false;
}

// Appends one or more lines for each installed browser and fills families with those whose host
// start is worth testing.
void checkBrowsers(std::vector<Line>& out, std::vector<Family>& families) {
  const fs::path home = platform::userHome();
  bool any = false;
  for (const Browser& b : browsers()) {
    if (!anyPresent(b.programs)) continue;
    const std::string area = "browsers";
    // The Flatpak case ends here and its family is not added. If only Flatpak browsers exist,
    // families stays empty and checkHost chooses a default.
    if (b.kind == Kind::Flatpak) {
      any = true;
      out.push_back(problem(area, fill(text::kFlatpak, {b.name}), text::tr(text::kFixFlatpak)));
      continue;
    }
    any = true;
    // Each family is added once, however many browsers belong to it, so the host is started once
    // per family.
    if (std::find(families.begin(), families.end(), b.family) == families.end()) families.push_back(b.family);
    // The portal is an extra condition for a Snap; its manifest and profiles are still checked
    // below.
    if (b.kind == Kind::Snap) {
      if (anyPresent({"/usr/libexec/xdg-desktop-portal", "/usr/lib/xdg-desktop-portal"})) {
        out.push_back(note(area, fill(text::kSnapPortal, {b.name}), text::tr(text::kFixSnapPortal)));
      } else {
        out.push_back(problem(area, fill(text::kSnapNoPortal, {b.name}), text::tr(text::kFixSnapNoPortal)));
      }
    }
    for (const std::string& folder : b.manifestFolders) {
      // The link is followed to its end first, so a link that points to nothing is reported as a
      // missing manifest and gets the same repair.
      const fs::path file = resolved(fs::path(folder) / hostFileName());
      if (!fs::exists(file)) {
        out.push_back(problem(area, fill(text::kManifestMissing, {b.name, folder}), text::tr(text::kFixRunFix),
                              manifestRepair(folder, b.family)));
      } else if (std::string why = manifestProblem(file, b.family); !why.empty()) {
        out.push_back(problem(area, fill(text::kManifestWrong, {b.name, folder, why}), text::tr(text::kFixRunFix),
                              manifestRepair(folder, b.family)));
      } else {
        out.push_back(ok(area, fill(text::kManifestOk, {b.name, folder})));
      }
    }
    // One line for the browser replaces the profile lines: with an unsigned extension their state
    // would add nothing the user could act on.
    if (b.family == Family::Firefox && !firefoxSigned()) {
      out.push_back(problem(area, fill(text::kFirefoxUnsigned, {b.name}), text::tr(text::kFixFirefoxUnsigned)));
      continue;
    }
    const auto found = profiles(home / b.profileFolder, b.family);
    if (found.empty()) out.push_back(note(area, fill(text::kNoProfile, {b.name}), fill(text::kFixNoProfile, {b.name})));
    for (const fs::path& p : found) {
      const std::string profile = p.filename().string();
      ExtensionState s = b.family == Family::Chromium ? chromiumExtension(p) : firefoxExtension(p);
      if (s.found && s.enabled) {
        out.push_back(ok(area, fill(text::kExtensionOk, {b.name, profile})));
      } else if (s.refused) {
        out.push_back(problem(area, fill(text::kExtensionRefused, {b.name, profile}), text::tr(text::kFixFirefoxUnsigned)));
      } else if (s.found) {
        out.push_back(problem(area, fill(text::kExtensionDisabled, {b.name, profile}),
                              fill(text::kFixEnable, {b.extensionsPage})));
      } else {
        // The advice follows the way the extension arrives: Firefox has its own, a Chromium
        // browser served by the package is pointed to the installed folder, and the rest get the
        // vendor's way.
        std::string fix = b.family == Family::Firefox ? fill(text::kFixFirefoxMissing, {b.name})
                          : b.kind == Kind::Deb       ? fill(text::kFixChromiumMissing, {b.extensionFolder})
                                                      : fill(text::kFixVendorMissing, {b.name});
        out.push_back(problem(area, fill(text::kExtensionMissing, {b.name, profile}), fix));
      }
    }
  }
  if (!any) out.push_back(problem("browsers", text::tr(text::kNoBrowser), text::tr(text::kFixNoBrowser)));
}

// ---- The host --------------------------------------------------------------------------------

// Starts the host as the browser of `family` does (its manifest's program, the browser's
// arguments, framed messages on its standard input and output) and sends one message: any
// framed answer to it shows that the host, its relay and its page process are alive.
std::string pingHost(Family family, std::string& how) {
  const std::string folder = family == Family::Chromium ? "/etc/chromium/native-messaging-hosts"
                                                        : "/usr/lib/mozilla/native-messaging-hosts";
  fs::path manifest = resolved(fs::path(folder) / hostFileName());
  // If the system folder has no manifest, the one shipped in the install folder is used, so the
  // host can be tested apart from its registration.
  if (!fs::exists(manifest))
    manifest = installFolder() / ((family == Family::Chromium ? "chromium-" : "firefox-") + hostFileName());
  json m = json::parse(readAll(manifest), nullptr, false);
  if (!m.is_object() || !m.contains("path")) return "no manifest names it";
  const std::string program = platform::rooted(m.value("path", "")).string();
  std::vector<std::string> args{program};
  if (family == Family::Chromium) {
    args.push_back(std::string("chrome-extension://") + kChromiumId + "/");  // on Linux its only argument
    how = "as Chromium starts it";
  } else {
    // Firefox passes the manifest's path and the extension's id. The path is given without the
    // machine root.
    args.push_back((fs::path(folder) / hostFileName()).string());
    args.push_back(kGeckoId);
    how = "as Firefox starts it";
  }
  int in[2], outp[2];
  // Close-on-exec removes the child's spare pipe ends when the host starts. Without it the host
  // would hold the write end of its own input and never see that input end. The copies dup2 makes
  // as 0 and 1 stay open.
  if (pipe2(in, O_CLOEXEC) != 0) return std::strerror(errno);
  if (pipe2(outp, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return std::strerror(errno);
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(outp[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv failed. _exit leaves without running the parent's exit handlers or
    // flushing its buffers a second time.
    _exit(127);
  }
  // The parent must give up the child's ends: while it held outp[1] itself, a host that died would
  // never show as end of file.
  close(in[0]);
  close(outp[1]);
  std::string error;
  if (pid < 0) {
    error = std::strerror(errno);
  } else {
    const std::string body = R"({"id":1,"type":"ping"})";
    // Native messaging puts a 32-bit length in the machine's byte order before the JSON. The body
    // here has 22 bytes, so the frame has 26.
    uint32_t n = static_cast<uint32_t>(body.size());
    std::string frame(reinterpret_cast<const char*>(&n), 4);
    frame += body;
    // A host that has already died would otherwise kill this process on the write; now the write
    // fails and is reported. The setting holds for the whole process and is not restored.
    signal(SIGPIPE, SIG_IGN);
    if (write(in[1], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) error = "it took no message";
    // A slow machine (or a sanitizer build) starts it in seconds: wait generously.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string got;
    while (error.empty()) {
      // An answer may arrive in pieces. Four bytes are needed to know the length, then that many
      // more: a length of 40 ends the wait at 44 bytes.
      if (got.size() >= 4) {
        uint32_t len;
        std::memcpy(&len, got.data(), 4);
        if (got.size() >= 4 + static_cast<size_t>(len)) break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        error = "no answer within a minute";
        break;
      }
      pollfd p{outp[0], POLLIN, 0};
      // Covers both a timeout and an interrupted call; the next round computes the time left and
      // gives up once the deadline has passed.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t r = read(outp[0], buf, sizeof buf);
      if (r <= 0) {
        error = "it ended without answering";
        break;
      }
      got.append(buf, static_cast<size_t>(r));
    }
    if (error.empty()) {
      uint32_t len;
      std::memcpy(&len, got.data(), 4);
      json reply = json::parse(got.substr(4, len), nullptr, false);
      // Only the id is compared with the one sent; what the answer says otherwise does not matter.
      if (!reply.is_object() || reply.value("id", 0) != 1) error = "its answer is not a framed reply";
    }
    // The end of its input is the host's signal to finish. It gets 200 waits of 50 ms, about 10
    // seconds, before it is killed; -1 keeps the common cleanup below from closing the descriptor
    // twice.
    close(in[1]);
    in[1] = -1;
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) ended = true;
      else usleep(50 * 1000);
    }
    if (!ended) {
      kill(pid, SIGKILL);
      // Collects the killed process, which would otherwise remain as a zombie.
      waitpid(pid, &status, 0);
    }
  }
  // Still open only when fork failed.
  if (in[1] >= 0) close(in[1]);
  close(outp[0]);
  return error;
}

void checkHost(std::vector<Line>& out, const std::vector<Family>& families) {
  if (!fs::exists(installFolder() / "product.ini")) return;
  // With no family collected, the host is still tested the way Chromium starts it.
  std::vector<Family> which = families.empty() ? std::vector<Family>{Family::Chromium} : families;
  for (Family f : which) {
    std::string how;
    std::string error = pingHost(f, how);
    if (error.empty()) out.push_back(ok("host", fill(text::kHostOk, {how})));
    else out.push_back(problem("host", fill(text::kHostFailed, {how, error}), text::tr(text::kFixHost)));
  }
}

// ---- Certificates ----------------------------------------------------------------------------

std::string commonName(const platform::certstore::Certificate& c) {
  char cn[256] = {};
  // A subject without a common name, or with an empty one, is shown in full instead.
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(c.x509()), NID_commonName, cn, sizeof cn) > 0) return cn;
  return c.subject();
}

// Gives the certificates that have a private key and are valid now. With out set it also reports
// on each one; checkSite passes null to get the list without repeating those lines.
std::vector<platform::certstore::Certificate> usableCertificates(std::vector<Line>* out) {
  namespace cs = platform::certstore;
  std::vector<cs::Certificate> usable;
  cs::Store store;
  try {
    store = cs::Store::open("My", cs::StoreLocation::CurrentUser);
  } catch (const cs::Error& e) {
    if (out) out->push_back(problem("certificates", fill(text::kStoreUnreadable, {e.what()}), text::tr(text::kFixImport)));
    // Returns before the closing "no usable certificate" line, so an unreadable store is reported
    // once.
    return usable;
  }
  if (out) {
    for (const std::string& w : store.warnings())
      out->push_back(problem("certificates", fill(text::kCertEntryBroken, {w}), text::tr(text::kFixImport)));
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const cs::Certificate& c : store.certificates()) {
    const std::string name = commonName(c);
    const std::string serial = "serial " + c.serialNumber();
    Line l;
    if (!c.hasPrivateKey()) {
      l = problem("certificates", fill(text::kCertNoKey, {name, serial}), text::tr(text::kFixImport));
    } else if (c.notAfter() < now) {
      l = problem("certificates", fill(text::kCertExpired, {name, serial, date(c.notAfter())}), text::tr(text::kFixImport));
    } else if (c.notBefore() > now) {
      l = problem("certificates", fill(text::kCertNotYet, {name, serial, date(c.notBefore())}), text::tr(text::kFixNotYet));
    } else {
      // A certificate about to expire is still usable; it only gets a note instead of an ok.
      usable.push_back(c);
      // Whole days, rounded down: 29 days and 23 hours count as 29 and are below the limit.
      const int64_t days = (c.notAfter() - now) / 86400;
      if (days < kExpiryWarningDays) {
        l = note("certificates", fill(text::kCertExpiring, {name, serial, date(c.notAfter()), std::to_string(days)}),
                 text::tr(text::kFixExpiring));
      } else {
        l = ok("certificates", fill(text::kCertOk, {name, serial, date(c.notAfter())}));
      }
    }
    if (out) {
      out->push_back(l);
      if (c.keyKind() == cs::KeyKind::Token) out->push_back(ok("certificates", fill(text::kTokenCert, {name, c.origin()})));
    }
  }
  if (out && usable.empty()) out->push_back(problem("certificates", text::tr(text::kNoUsableCert), text::tr(text::kFixImport)));
  return usable;
}

// PKCS#11 labels are fixed-width fields filled up with blanks and without a terminator, so the
// length has to be passed and the filling cut from the end.
std::string padded(const unsigned char* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// The tokens p11-kit offers (the modules registered with it), or the one module the
// deployment names: module, slot and label each, for support to match against the picker.
void checkTokens(std::vector<Line>& out) {
  std::vector<CK_FUNCTION_LIST*> modules;
  CK_FUNCTION_LIST** loaded = nullptr;
  CK_FUNCTION_LIST* single = nullptr;
  const char* env = std::getenv("BIDHAVEN_PKCS11_MODULE");
  if (env != nullptr && *env != '\0') {
    single = p11_kit_module_load(env, 0);
    // The module joins the list only if it was initialised; the cleanup below reads the list to
    // know whether to finalise it.
    if (single != nullptr && p11_kit_module_initialize(single) == CKR_OK) modules.push_back(single);
  } else {
    loaded = p11_kit_modules_load_and_initialize(0);
    for (CK_FUNCTION_LIST** m = loaded; m != nullptr && *m != nullptr; ++m) modules.push_back(*m);
  }
  for (CK_FUNCTION_LIST* m : modules) {
    char* file = p11_kit_module_get_filename(m);
    std::string module = file ? fs::path(file).filename().string() : "?";
    free(file);
    if (module.find("p11-kit-trust") != std::string::npos) continue;  // the system's CA list, not a token
    CK_ULONG n = 0;
    // The first call asks only for the number of slots holding a token, the second fills the array
    // and sets n to the number really written.
    if (m->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n == 0) continue;
    std::vector<CK_SLOT_ID> slots(n);
    if (m->C_GetSlotList(CK_TRUE, slots.data(), &n) != CKR_OK) continue;
    for (CK_ULONG i = 0; i < n; ++i) {
      CK_TOKEN_INFO t{};
      // A token that was never set up has no useful label and is passed over.
      if (m->C_GetTokenInfo(slots[i], &t) != CKR_OK || (t.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
      out.push_back(ok("certificates", fill(text::kToken, {padded(t.label, sizeof t.label), std::to_string(slots[i]), module})));
    }
  }
  // A module loaded by name is released in either case but finalised only after a successful
  // start. The modules of the other branch are ended together by one call.
  if (single != nullptr) {
    if (!modules.empty()) p11_kit_module_finalize(single);
    p11_kit_module_release(single);
  }
  if (loaded != nullptr) p11_kit_modules_finalize_and_release(loaded);
}

// ---- The site --------------------------------------------------------------------------------

struct Url {
  std::string host, port;
};

// Accepts https only and keeps just host and port; u may be used only when the result is true.
// "host:8443/path" after the scheme gives host and 8443, and without a port 443 is taken.
bool parseUrl(const std::string& s, Url& u) {
  const std::string scheme = "https://";
  if (s.compare(0, scheme.size(), scheme) != 0) return false;
  std::string rest = s.substr(scheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // An address with a user name is rejected as malformed, as is one without a host.
  if (rest.find('@') != std::string::npos || rest.empty()) return false;
  // An IPv6 address stands in brackets because it contains colons itself; they are dropped, and
  // the port is looked for only behind the closing one.
  if (rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    u.host = rest.substr(1, close - 1);
    u.port = close + 1 < rest.size() && rest[close + 1] == ':' ? rest.substr(close + 2) : "443";
  } else {
    size_t colon = rest.find(':');
    u.host = rest.substr(0, colon);
    u.port = colon == std::string::npos ? "443" : rest.substr(colon + 1);
  }
  return !u.host.empty() && !u.port.empty() && u.port.find_first_not_of("0123456789") == std::string::npos;
}

// Returns a connected socket that the caller must close, or -1 with the reason in error; on
// success error is left as it was.
int connectTo(const addrinfo* a, std::string& error) {
  int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  // The socket does not block, so connect normally returns at once with EINPROGRESS and the poll
  // below can limit the wait.
  if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
    error = std::strerror(errno);
    close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, 15000) <= 0) {
    error = "no answer within 15 seconds";
    close(fd);
    return -1;
  }
  int soError = 0;
  socklen_t len = sizeof soError;
  // A failed connection also makes the socket writable, so only this value tells success from
  // failure.
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
  if (soError != 0) {
    error = std::strerror(soError);
    close(fd);
    return -1;
  }
  // Back to blocking, so that the OpenSSL calls need no retry loop; the two timeouts keep a silent
  // server from holding them forever.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Reports the oldest entry of OpenSSL's error queue and drops the rest, so that a later visit does
// not show an error of this one. An empty queue is put down to a closed connection.
std::string sslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "the connection was closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : buf;
}

// The outcome of one visit. When error is set, the other fields may hold their defaults.
struct TlsResult {
  std::string error;     // the connection or handshake failed
  long verify = X509_V_OK;
  std::string version;
  bool certificateAsked = false;
  std::string acceptedIssuers;  // the authorities the site named for client certificates
  int status = 0;               // the HTTP status of a HEAD request, 0 when none came
};

// OpenSSL calls this for each protocol message. A handshake message starts with its type, and the
// one looked for, when received and not sent, is the site's request for a client certificate. The
// application data must point to a bool that outlives the connection.
void noteRequest(int writeP, int, int contentType, const void* buf, size_t len, SSL* ssl, void*) {
  if (!writeP && contentType == SSL3_RT_HANDSHAKE && len > 0 && static_cast<const unsigned char*>(buf)[0] == 13) {
    *static_cast<bool*>(SSL_get_app_data(ssl)) = true;
  }
}

TlsResult tlsVisit(const addrinfo* a, const Url& u, const platform::certstore::Certificate* client) {
  TlsResult r;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // No verify mode is set, so a client handshake goes on even with an untrusted site certificate.
  // The verdict is read afterwards, which lets checkSite tell "not trusted" from "no connection".
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_msg_callback(ctx, noteRequest);
  if (client != nullptr) {
    try {
      client->useForTlsClient(ctx);
    } catch (const platform::certstore::Error& e) {
      // checkSite recognises the prefix "key: " to tell a key that cannot be used from a refusal
      // by the site; change both together.
      r.error = std::string("key: ") + e.what();
      SSL_CTX_free(ctx);
      return r;
    }
  }
  int fd = connectTo(a, r.error);
  if (fd < 0) {
    SSL_CTX_free(ctx);
    return r;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_app_data(ssl, &r.certificateAsked);
  SSL_set_fd(ssl, fd);
  // The name goes out for servers with several sites at one address; the next call makes the
  // certificate's match with the host part of the verify result.
  SSL_set_tlsext_host_name(ssl, u.host.c_str());
  SSL_set1_host(ssl, u.host.c_str());
  if (SSL_connect(ssl) != 1) {
    r.error = sslError();
  } else {
    r.verify = SSL_get_verify_result(ssl);
    r.version = SSL_get_version(ssl);
    if (const STACK_OF(X509_NAME)* cas = SSL_get0_peer_CA_list(ssl); cas != nullptr) {
      for (int i = 0; i < sk_X509_NAME_num(cas); ++i) {
        if (!r.acceptedIssuers.empty()) r.acceptedIssuers += "; ";
        r.acceptedIssuers += platform::certstore::nameToString(sk_X509_NAME_value(cas, i));
      }
    }
    // The request is sent only to a site whose certificate was verified.
    if (client != nullptr && r.verify == X509_V_OK) {
      // A request that sends nothing: the site's verdict on the client certificate comes with
      // its first answer (TLS 1.3 finishes the client's side of the handshake later).
      const std::string head = "HEAD / HTTP/1.1\r\nHost: " + u.host + "\r\nUser-Agent: bidhaven-check\r\nConnection: close\r\n\r\n";
      if (SSL_write(ssl, head.data(), static_cast<int>(head.size())) <= 0) {
        r.error = sslError();
      } else {
        char buf[512];
        int n = SSL_read(ssl, buf, sizeof buf - 1);
        if (n <= 0) {
          r.error = sslError();
        } else {
          // At most 511 bytes were read, which leaves room for the terminator the string functions
          // need.
          buf[n] = 0;
          if (std::strncmp(buf, "HTTP/", 5) == 0) {
            const char* sp = std::strchr(buf, ' ');
            // The number after the first blank: "HTTP/1.1 403 Forbidden" gives 403.
            if (sp) r.status = std::atoi(sp + 1);
          }
        }
      }
    }
    SSL_shutdown(ssl);
  }
  // SSL_set_fd does not hand over the descriptor, so it is closed separately once the SSL object
  // is gone.
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  return r;
}

// Goes step by step from address to name lookup, trust and client certificates; a step that fails
// ends the check, since the later ones could not succeed.
void checkSite(std::vector<Line>& out, const std::string& site) {
  Url u;
  if (!parseUrl(site, u)) {
    out.push_back(problem("site", fill(text::kSiteBadUrl, {site}), text::tr(text::kFixSiteUrl)));
    return;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &found);
  if (rc != 0) {
    out.push_back(problem("site", fill(text::kDnsFailed, {u.host, gai_strerror(rc)}), text::tr(text::kFixDns)));
    return;
  }
  char addr[INET6_ADDRSTRLEN] = "?";
  if (found->ai_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, addr, sizeof addr);
  else if (found->ai_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr, addr, sizeof addr);
  out.push_back(ok("site", fill(text::kDnsOk, {u.host, addr})));

  // The first visit goes without a client certificate, so trouble with the network or the site is
  // found before any certificate is blamed.
  TlsResult plain = tlsVisit(found, u, nullptr);
  if (!plain.error.empty()) {
    std::string ignored;
    // The error text alone does not say which stage failed. A second bare connection does: if it
    // succeeds, the handshake was at fault.
    int fd = connectTo(found, ignored);
    if (fd < 0) {
      out.push_back(problem("site", fill(text::kConnectFailed, {u.host, u.port, plain.error}), text::tr(text::kFixConnect)));
    } else {
      close(fd);
      out.push_back(problem("site", fill(text::kTlsFailed, {u.host, plain.error}), text::tr(text::kFixConnect)));
    }
    freeaddrinfo(found);
    return;
  }
  if (plain.verify != X509_V_OK) {
    out.push_back(problem("site", fill(text::kTlsUntrusted, {u.host, X509_verify_cert_error_string(plain.verify)}),
                          text::tr(text::kFixUntrusted)));
    freeaddrinfo(found);
    return;
  }
  out.push_back(ok("site", fill(text::kTlsOk, {u.host, plain.version})));

  const auto certs = usableCertificates(nullptr);
  if (certs.empty()) out.push_back(note("site", fill(text::kClientNoCert, {u.host}), text::tr(text::kFixImport)));
  for (const auto& c : certs) {
    const std::string name = commonName(c);
    TlsResult r = tlsVisit(found, u, &c);
    if (r.error.rfind("key: ", 0) == 0) {
      out.push_back(problem("site", fill(text::kClientNoKey, {name, r.error.substr(5)}), text::tr(text::kFixClientNoKey)));
      continue;
    }
    // Whether the site asks does not depend on the certificate, so one note is enough and the rest
    // are not tried.
    if (r.error.empty() && !r.certificateAsked) {
      out.push_back(note("site", fill(text::kClientNotAsked, {u.host}), ""));
      break;
    }
    const std::string accepts = r.acceptedIssuers.empty() ? "" : " (it names: " + r.acceptedIssuers + ")";
    if (!r.error.empty()) {
      out.push_back(problem("site", fill(text::kClientRefused, {u.host, name, r.error}),
                            fill(text::kFixClientRefused, {accepts})));
    } else if (r.status == 400 || r.status == 403 || r.status == 495 || r.status == 496) {
      out.push_back(problem("site", fill(text::kClientRefused, {u.host, name, "HTTP " + std::to_string(r.status)}),
                            fill(text::kFixClientRefused, {accepts})));
    } else {
      out.push_back(ok("site", fill(text::kClientOk, {u.host, name})));
    }
  }
  freeaddrinfo(found);
}

// ---- Proxies and free space ------------------------------------------------------------------

// A proxy address without the user name and password it may carry.
std::string withoutCredentials(std::string v) {
  size_t scheme = v.find("://");
  // Starts behind the scheme, so that its slashes are not taken for the start of a path.
  size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  size_t at = v.find('@', from);
  // An "@" counts only before the first slash, since in a path it is ordinary text:
  // "user:pw@proxy:3128" becomes "proxy:3128".
  if (at != std::string::npos && v.find('/', from) > at) v.erase(from, at + 1 - from);
  return v;
}

void checkProxies(std::vector<Line>& out) {
  bool any = false;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    any = true;
    std::string value = withoutCredentials(v);
    for (const char* except : {"no_proxy", "NO_PROXY"}) {
      const char* n = std::getenv(except);
      if (n != nullptr && *n != '\0') value += std::string(", except for ") + n;
    }
    out.push_back(note("proxy", fill(text::kProxy, {name, value}), text::tr(text::kFixProxy)));
  }
  if (!any) out.push_back(ok("proxy", text::tr(text::kNoProxy)));
}

void checkSpace(std::vector<Line>& out, const std::string& what, const fs::path& folder) {
  // The log folder may not exist yet, so the nearest existing folder above it is measured; a new
  // folder would be created on the same file system.
  fs::path p = folder;
  std::error_code ec;
  while (!p.empty() && !fs::exists(p, ec) && p != p.root_path()) p = p.parent_path();
  struct statvfs s {};
  if (statvfs(p.c_str(), &s) != 0) {
    out.push_back(problem("space", fill(text::kSpaceUnknown, {what, folder.string(), std::strerror(errno)}),
                          fill(text::kFixSpace, {folder.string()})));
    return;
  }
  // Counts the blocks open to ordinary users, widened before multiplying so that large disks do
  // not overflow. 262144 blocks of 4096 bytes give 1024 MiB; fractions are cut off.
  const uint64_t mib = static_cast<uint64_t>(s.f_bavail) * s.f_frsize / (1024 * 1024);
  if (mib < kMinFreeMiB) {
    out.push_back(problem("space", fill(text::kSpaceLow, {what, folder.string(), std::to_string(mib), std::to_string(kMinFreeMiB)}),
                          fill(text::kFixSpace, {folder.string()})));
  } else {
    out.push_back(ok("space", fill(text::kSpaceOk, {what, folder.string(), std::to_string(mib)})));
  }
}

std::string statusWord(Status s) {
  return s == Status::Ok ? text::tr(text::kOk) : s == Status::Note ? text::tr(text::kNote) : text::tr(text::kProblem);
}

}  // namespace

// Also called by writeBundle to collect the logs.
fs::path helperLogFolder() { return platform::userDataHome() / "Kel.Bidhaven" / "log"; }

// checkBrowsers must run before checkHost, which needs the families it collects. The site is
// visited only when one was given.
std::vector<Line> runChecks(const Options& options) {
  std::vector<Line> out;
  checkFiles(out);
  checkRegistrations(out);
  std::vector<Family> families;
  checkBrowsers(out, families);
  checkHost(out, families);
  usableCertificates(&out);
  checkTokens(out);
  if (!options.site.empty()) checkSite(out, options.site);
  checkProxies(out);
  checkSpace(out, text::tr(text::kTempFolder), platform::tempDir());
  checkSpace(out, text::tr(text::kLogFolder), helperLogFolder());
  return out;
}

// Runs the repairs in report order and returns one sentence for each one tried. The lines are not
// updated, so a new runChecks is needed to see the result.
std::vector<std::string> repairAll(const std::vector<Line>& lines) {
  std::vector<std::string> done;
  bool registrationsDone = false;
  for (const Line& l : lines) {
    if (l.status != Status::Problem || !l.repair) continue;
    if (l.area == "registrations") {
      // Several registrations may be broken, yet they share one repair.
      if (registrationsDone) continue;  // one configuration step registers everything
      registrationsDone = true;
    }
    std::string why = l.repair();
    done.push_back(why.empty() ? fill(text::kRepaired, {l.text}) : fill(text::kRepairFailed, {l.text, why}));
  }
  return done;
}

// Notes are not counted, so a report with notes alone still says that all is well.
size_t problemCount(const std::vector<Line>& lines) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const Line& l) { return l.status == Status::Problem; }));
}

std::string reportText(const std::vector<Line>& lines) {
  std::string out;
  bool fixable = false;
  for (const Line& l : lines) {
    std::string word = statusWord(l.status);
    // Fills the word up to 9 columns, so that the text lines up with the hint below it. A word of
    // 12 letters gets 13, which keeps at least one blank.
    word.resize(std::max<size_t>(word.size() + 1, 9), ' ');
    out += word + l.text + "\n";
    if (!l.fix.empty()) out += std::string(9, ' ') + text::tr(text::kHowToFix) + " " + l.fix + "\n";
    fixable = fixable || (l.status == Status::Problem && l.repair);
  }
  const size_t n = problemCount(lines);
  out += n == 0 ? text::tr(text::kAllWell) : fill(text::kProblemsFound, {std::to_string(n)});
  if (fixable) out += std::string(" ") + text::tr(text::kFixable);
  return out + "\n";
}

// Uses fixed status words instead of the translated ones of the text report, so programs can
// compare them in any language.
std::string reportJson(const std::vector<Line>& lines) {
  json j;
  j["version"] = kProductVersion;
  j["problems"] = problemCount(lines);
  j["lines"] = json::array();
  for (const Line& l : lines) {
    j["lines"].push_back({{"area", l.area},
                          {"status", l.status == Status::Ok ? "ok" : l.status == Status::Note ? "note" : "problem"},
                          {"text", l.text},
                          {"fix", l.fix},
                          {"fixable", l.status == Status::Problem && static_cast<bool>(l.repair)}});
  }
  return j.dump(2) + "\n";
}

}  // namespace check
