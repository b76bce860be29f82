// ExtractZip on arbitrary bytes: every input is either read or refused with a ZipError; no
// crash, no other exception, no allocation beyond what the input can justify (run with
// -rss_limit_mb, which also caps single allocations). What is read must survive a round
// trip through CreateZip when it can be written.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "Compression/CompressionUtils.h"

using namespace Kel::Bidhaven::Compression;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  EntryMap files;
  try {
    files = CompressionUtils::ExtractZip(std::span<const std::uint8_t>(data, size));
  } catch (const ZipError&) {
    return 0;
  }
  std::size_t total = 0;
  for (const auto& [name, content] : files) total += content.size();
  if (total > (1u << 20)) return 0;  // keep executions fast; large contents add nothing here
  Bytes again;
  try {
    again = CompressionUtils::CreateZip(files);
  } catch (const ZipNameError&) {
    return 0;  // names that cannot be written back (empty, or equal in the code page)
  }
  const EntryMap back = CompressionUtils::ExtractZip(again);
  if (back.Count() != files.Count()) std::abort();
  auto a = files.begin();
  for (const auto& [name, content] : back) {
    if (content != (a++)->second) std::abort();
  }
  return 0;
}
