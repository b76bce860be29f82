// bidhaven-check [--site URL] [--json] [--fix] [--bundle FILE]: see Texts.h (kUsage).
#include <cstring>
#include <iostream>

#include "setup/check/Check.h"
#include "setup/check/Texts.h"

int main(int argc, char** argv) {
  check::Options options;
  bool json = false, fix = false;
  std::string bundle;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--fix") {
      fix = true;
    } else if ((a == "--site" || a == "--bundle") && i + 1 < argc) {
      (a == "--site" ? options.site : bundle) = argv[++i];
    } else {
      std::cerr << check::text::tr(check::text::kUsage) << std::endl;
      // A --site or --bundle that comes last has no value and ends here too, with 2. No check or
      // repair has run yet, even if --fix came earlier.
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  std::vector<check::Line> lines = check::runChecks(options);
  if (fix) {
    const auto done = check::repairAll(lines);
    if (!done.empty()) {
      // With --json, standard output carries nothing but the report, so that a program can parse
      // it; other messages go to standard error.
      for (const std::string& d : done) (json ? std::cerr : std::cout) << d << "\n";
      lines = check::runChecks(options);  // the report says how things are now
    }
  }
  std::cout << (json ? check::reportJson(lines) : check::reportText(lines)) << std::flush;
  if (!bundle.empty()) {
    std::ostream& out = json ? std::cerr : std::cout;
    try {
      const auto members = check::writeBundle(bundle, lines);
      out << check::text::fill(check::text::kBundleWritten, {bundle}) << "\n";
      for (const std::string& m : members) out << "  " << m << "\n";
      out << check::text::tr(check::text::kBundleNoSecrets) << "\n";
    } catch (const std::exception& e) {
      out << check::text::fill(check::text::kBundleFailed, {e.what()}) << "\n";
      // A bundle that could not be written gives 1 even when the checks found no problem.
      return 1;
    }
  }
  // Counted on the lines of the second run if --fix did something, so repaired problems no longer
  // make it 1.
  return check::problemCount(lines) == 0 ? 0 : 1;
}
