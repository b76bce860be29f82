// The tender site's check of a received package, on hostile bytes: every input must end in a
// verdict, without a crash or a leak, and unpack no more than the check's budget allows (4
// times the input), which is also what keeps the process under libFuzzer's memory limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "site/PackageCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Kel::Bidhaven::Site;
  const Report report = Check(Bytes(data, data + size));
  if (report.unpacked > report.unpackBudget) std::abort();
  if (report.valid && report.checks.empty()) std::abort();
  (void)ToText(report);
  (void)ToJson(report);
  return 0;
}
