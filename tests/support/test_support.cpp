/*
 * Gives tests their places and files below g_root and turns free text into test names. main fills
 * g_root before it runs the tests; until then the paths built here would be relative to the
 * working directory.
 */
#include "test_support.h"

#include <cctype>
#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

extern std::filesystem::path g_root;

const std::filesystem::path& root() { return g_root; }

void writeHelperSettings(const std::string& loopbackPorts, const std::string& trustedDomain) {
  const auto folder = g_root / "etc" / "bidhaven";
  std::filesystem::create_directories(folder);
  writeFile(folder / "Kel.Bidhaven.WebPagePlugin.settings",
            "TrustedDomain = " + trustedDomain + "\nLoopbackPorts = " + loopbackPorts + "\n");
}

std::filesystem::path freshDir(const std::string& hint) {
  // One count serves every hint, so two calls with "package" may give t/package-0 and t/package-1,
  // and no name repeats within the process.
  static std::atomic<int> counter{0};
  auto p = g_root / "t" / (hint + "-" + std::to_string(counter++));
  std::filesystem::create_directories(p);
  return p;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  // A bare file name has an empty parent, which create_directories would reject.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// For example "a -- b!" gives "a_b" and "!?" gives "empty". Different texts can share a name
// ("a-b" and "a b"), so callers must keep theirs distinct.
std::string caseName(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += static_cast<char>(c);
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "empty" : out;
}

std::string caseName(const std::u16string& text) {
  std::string ascii;
  // A surrogate pair becomes two spaces, which still collapse into one underscore.
  for (char16_t c : text) ascii += c < 0x80 ? static_cast<char>(c) : ' ';
  return caseName(ascii);
}

}  // namespace testsupport
