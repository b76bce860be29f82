/*
 * Sizes an archive from its planned entries and refuses plans that break a limit, converts entry
 * names and times to and from their stored forms, and prepares output buffers. CheckLimits throws
 * whatever LimitViolation reports, and LimitViolation relies on ArchiveSize for its final test. No
 * state is kept between calls.
 */
#include "Compression/ZipFormat.h"

#include <algorithm>
#include <cstdint>

#include "Compression/ZipErrors.h"
#include "platform/win/text.h"

namespace Kel::Bidhaven::Compression::detail {

std::uint64_t ArchiveSize(std::span<const EntryPlan> entries) {
  std::uint64_t total = kEndRecordSize;
  for (const EntryPlan& e : entries) {
    // The name counts twice because the local and central headers each carry it: a 5-byte name
    // with 10 compressed bytes gives 22 + 30 + 46 + 10 + 10 = 118.
    total += kLocalHeaderSize + kCentralHeaderSize + 2 * e.encodedNameSize + e.compressedSize;
  }
  return total;
}

std::string LimitViolation(std::span<const EntryPlan> entries) {
  if (entries.size() > kMaxEntries) {
    return "too many entries: " + std::to_string(entries.size()) + "; a ZIP archive holds at most 65,535";
  }
  for (const EntryPlan& e : entries) {
    const std::string name(e.name);
    if (e.encodedNameSize > kMaxNameSize) {
      return "the name of entry \"" + name + "\" is " + std::to_string(e.encodedNameSize) +
             " bytes long; at most 65,535 fit";
    }
    if (e.size > kMaxEntrySize) {
      return "entry \"" + name + "\" is " + std::to_string(e.size) + " bytes; an entry must stay below 4 GiB";
    }
    // Checked apart from the plain size, since Deflate can make incompressible data slightly
    // larger.
    if (e.compressedSize > kMaxEntrySize) {
      return "entry \"" + name + "\" compresses to " + std::to_string(e.compressedSize) +
             " bytes; an entry must stay below 4 GiB";
    }
  }
  // Summed last: with count, names and sizes already bounded, the 64-bit total cannot wrap.
  const std::uint64_t total = ArchiveSize(entries);
  if (total > kMaxArchiveSize) {
    return "the archive would be " + std::to_string(total) + " bytes; a ZIP archive must stay below 4 GiB";
  }
  return {};
}

void CheckLimits(std::span<const EntryPlan> entries) {
  if (std::string problem = LimitViolation(entries); !problem.empty()) throw ZipLimitError(problem);
}

std::string EncodeName(std::string_view utf8) { return platform::toAnsi(platform::utf8ToUtf16(utf8)); }

std::string DecodeName(std::string_view raw, bool flaggedUtf8) {
  // Through UTF-16 also for UTF-8 names, so that ill-formed bytes become U+FFFD.
  return platform::utf16ToUtf8(flaggedUtf8 ? platform::utf8ToUtf16(raw) : platform::fromAnsi(raw));
}

void ReserveForOutput(std::vector<std::uint8_t>& bytes, std::size_t n) {
  if (bytes.capacity() >= n) return;
  bytes.reserve(n);
  AdviseHugePages(bytes.data(), n);
}

void ResizeForOutput(std::vector<std::uint8_t>& bytes, std::size_t n) {
  // Reserving first keeps resize from reallocating, so its zero fill touches the new pages only
  // after the huge-page hint.
  ReserveForOutput(bytes, n);
  bytes.resize(n);
}

DosDateTime ToDosDateTime(std::time_t t) {
  std::tm tm{};
  if (!LocalTime(t, tm) || tm.tm_year < 80) return {0, (1 << 5) | 1};  // 1980-01-01
  if (tm.tm_year > 207) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
  DosDateTime d;
  // A leap second of 60 is cut to 59, as 30 two-second steps would be out of range. 13:45:30 gives
  // 13, 45 and 15.
  d.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (std::min(tm.tm_sec, 59) / 2));
  d.date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return d;
}

}  // namespace Kel::Bidhaven::Compression::detail
