// The support bundle: a gzip-compressed tar of what support needs to see, written from what
// this process holds (the report) and from files that hold no secret (the helper's logs, the
// product's record, package versions). Keys, passphrases and documents are never read.
#include <sys/utsname.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "setup/check/Browsers.h"
#include "setup/check/Check.h"
#include "platform/win/locations.h"

namespace check {

// Defined in Check.cpp, which measures free space for the same folder, so both must agree on where
// the logs lie.
std::filesystem::path helperLogFolder();

namespace {

namespace fs = std::filesystem;

// The helper's logs are capped so that a bundle stays small enough to mail.
constexpr size_t kMaxLogBytes = 8u * 1024 * 1024;

// The calls must come in the order constructor, add for each member, finish. Only finish writes
// the end of the archive; the destructor merely closes the handle when an exception cut the work
// short. Each header states its member's size before the data, so a member has to be complete in
// memory before add is called.
class TarGz {
 public:
  explicit TarGz(const std::string& file) : gz_(gzopen(file.c_str(), "wb9")) {
    if (gz_ == nullptr) throw std::runtime_error(file + ": " + std::strerror(errno));
  }
  ~TarGz() {
    if (gz_ != nullptr) gzclose(gz_);
  }
  void add(const std::string& name, const std::string& data) {
    char h[512] = {};
    // A tar name field holds 100 bytes; snprintf keeps at most 99 and the terminator.
    std::snprintf(h, 100, "%s", name.c_str());
    std::snprintf(h + 100, 8, "%07o", 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Tar numbers are octal text: 1000 bytes of data become 00000001750.
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(data.size()));
    std::snprintf(h + 136, 12, "%011llo", static_cast<unsigned long long>(std::time(nullptr)));
    h[156] = '0';
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is taken over the header with its own field filled with spaces, so this must
    // precede the sum and every other field must already be set.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    write(h, sizeof h);
    write(data.data(), data.size());
    static const char zeros[512] = {};
    // Data fills whole 512-byte blocks: 1000 bytes leave 488 in the last one and get 24 zeros,
    // while 1024 need none.
    if (data.size() % 512) write(zeros, 512 - data.size() % 512);
  }
  void finish() {
    // Two zero blocks mark the end of a tar. Closing flushes what zlib still holds, so a full disk
    // may show only in its result.
    static const char zeros[1024] = {};
    write(zeros, sizeof zeros);
    if (gzclose(gz_) != Z_OK) throw std::runtime_error("the bundle could not be completed");
    gz_ = nullptr;
  }

 private:
  void write(const char* p, size_t n) {
    if (n > 0 && gzwrite(gz_, p, static_cast<unsigned>(n)) != static_cast<int>(n))
      throw std::runtime_error("the bundle could not be written (disk full?)");
  }
  gzFile gz_;
};

std::string readFile(const fs::path& p, size_t limit = std::string::npos) {
  std::ifstream in(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (s.size() > limit) s = s.substr(s.size() - limit);  // the newest part
  return s;
}

// Our package and the browsers', as the package database has them.
std::string versions() {
  std::ostringstream out;
  out << "bidhaven-check " << kProductVersion << "\n";
  utsname u{};
  if (uname(&u) == 0) out << "system: " << u.sysname << " " << u.release << " " << u.machine << "\n";
  std::ifstream os(platform::rooted("/etc/os-release"));
  for (std::string line; std::getline(os, line);)
    if (line.rfind("PRETTY_NAME=", 0) == 0) out << "distribution: " << line.substr(12) << "\n";
  const std::vector<std::string> wanted = {kPackageName,         "chromium",       "firefox-esr",
                                           "firefox",            "google-chrome-stable", "microsoft-edge-stable",
                                           "vivaldi-stable",     "brave-browser",  "p11-kit",
                                           "xdg-desktop-portal", "libssl3",        "libssl3t64"};
  std::string names;
  for (const std::string& w : wanted) names += " " + w;
  int status = 0;
  // The single quotes keep the shell from expanding the ${...} fields. The status is ignored,
  // because dpkg-query fails when one name is unknown yet still prints the others.
  out << dpkgQuery("--show --showformat='${Package} ${Version} (${db:Status-Abbrev})\\n'" + names, status);
  out << "\nproduct.ini:\n" << readFile(platform::rooted(kInstallFolder) / "product.ini");
  return out.str();
}

}  // namespace

std::vector<std::string> writeBundle(const std::string& file, const std::vector<Line>& lines) {
  std::vector<std::pair<std::string, std::string>> members = {
      {"report.txt", reportText(lines)}, {"report.json", reportJson(lines)}, {"versions.txt", versions()}};
  std::error_code ec;
  std::vector<fs::path> logs;
  // With an error code, a missing log folder gives an empty loop instead of an exception.
  for (const auto& e : fs::directory_iterator(helperLogFolder(), ec))
    if (e.is_regular_file(ec) && e.path().extension() == ".log") logs.push_back(e.path());
  std::sort(logs.begin(), logs.end());
  size_t budget = kMaxLogBytes;
  for (const fs::path& p : logs) {
    if (budget == 0) break;
    // The budget is spent in name order: after a first log of 5 MiB, a second of 6 MiB gives its
    // last 3 MiB and later ones are left out.
    std::string data = readFile(p, budget);
    budget -= data.size();
    members.push_back({"logs/" + p.filename().string(), std::move(data)});
  }
  // The archive grows under another name and is renamed once closed, so a failed write leaves an
  // earlier bundle of the final name untouched.
  const std::string part = file + ".part";
  {
    TarGz tar(part);
    for (const auto& [name, data] : members) tar.add(name, data);
    tar.finish();
  }
  fs::rename(part, file, ec);
  if (ec) throw std::runtime_error(ec.message());
  std::vector<std::string> out;
  for (const auto& [name, data] : members) out.push_back(name + " (" + std::to_string(data.size()) + " bytes)");
  return out;
}

}  // namespace check
