// bhverify: checks a received submission package, as the tender site does before it
// confirms an upload. Exit status 0 = valid, 1 = not valid, 2 = usage or unreadable input.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "site/PackageCheck.h"

namespace {

int Usage(FILE* to) {
  std::fputs(
      "usage: bhverify [--json] [--id ID] [--client-cert FILE] [--max-unpacked BYTES] PACKAGE\n"
      "  Checks the package's ZIP structure and entry order, the signature over internal.zip\n"
      "  with the enclosed certificate, and the documents and attachments inside it.\n"
      "  --json             print one JSON object instead of text\n"
      "  --id ID            the approval Id the package must be made for\n"
      "  --client-cert FILE the TLS client certificate (PEM or DER) it must be signed with\n"
      "  --max-unpacked BYTES  how much unpacking the outer and inner archive may produce\n"
      "                     in all (default 4 times the package's size, at most 2 GiB)\n"
      "  Attachment names are compared as written in the ANSI code page (BIDHAVEN_ACP, else\n"
      "  the locale's); the output names it.\n"
      "exit status: 0 valid, 1 not valid, 2 usage error or unreadable file\n",
      to);
  // The stream tells the two uses apart: help that was asked for counts as success, a usage error
  // does not.
  return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Kel::Bidhaven::Site;
  bool json = false;
  Expectations expect;
  std::string packagePath;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") return Usage(stdout);
      if (arg == "--json") {
        json = true;
      } else if (arg == "--id" && i + 1 < argc) {
        // Options with a value test i + 1 < argc, so one given last falls through to the usage
        // error. ++i consumes the value whatever it begins with.
        expect.id = argv[++i];
      } else if (arg == "--client-cert" && i + 1 < argc) {
        expect.clientCertificate = ReadFile(argv[++i]);
      } else if (arg == "--max-unpacked" && i + 1 < argc) {
        const std::string v = argv[++i];
        std::uint64_t bytes = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), bytes);
        // The number must use up the whole text: "4096x" stops at the x and is refused, as are an
        // empty value, "-1" and a number beyond 64 bits. 0 is accepted as a budget of 0 bytes.
        if (ec != std::errc() || end != v.data() + v.size()) return Usage(stderr);
        expect.unpackBudget = bytes;
      } else if (!arg.empty() && arg[0] != '-' && packagePath.empty()) {
        // A second bare argument finds packagePath set and ends in the usage error.
        packagePath = arg;
      } else {
        return Usage(stderr);
      }
    }
    if (packagePath.empty()) return Usage(stderr);
    // Runs after the whole command line is read, so options may follow PACKAGE. An unreadable file
    // throws and gives status 2, apart from the 1 of a package that was judged not valid.
    Report report = Check(ReadFile(packagePath), expect);
    std::fputs((json ? ToJson(report) : ToText(report)).c_str(), stdout);
    return report.valid ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bhverify: %s\n", e.what());
    return 2;
  }
}
