// Record layouts and limits of the ZIP format as this library writes and reads it (PKWARE
// application note), shared by the writer and the reader. Internal to the library; exported
// only so that the limits can be tested without building 4 GiB of data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Kel::Bidhaven::Compression::detail {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndRecordSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;

constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndRecordSize = 56;
constexpr std::size_t kMaxCommentSize = 0xFFFF;

constexpr std::uint16_t kVersion20 = 20;  // 2.0: Deflate; as "made by", host 0 = MS-DOS
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagUtf8Name = 0x0800;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr int kDeflateLevel = 6;

// Without ZIP64 records: 16-bit entry counts and name lengths, 32-bit sizes and offsets.
// A size of 0xFFFFFFFF tells readers to look for ZIP64 fields, so entries stay below it;
// the archive as a whole stays below 4 GiB.
constexpr std::uint64_t kMaxEntries = 0xFFFF;
constexpr std::uint64_t kMaxNameSize = 0xFFFF;
constexpr std::uint64_t kMaxEntrySize = 0xFFFFFFFE;
constexpr std::uint64_t kMaxArchiveSize = 0xFFFFFFFF;

// No Deflate stream inflates to more than 1032 times its size (a 258-byte match coded in two
// bits), so a declared size above that is a lie that must not drive an allocation.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

// Little-endian fields, as every ZIP record stores them.
inline void Store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
inline void Store32(std::uint8_t* p, std::uint32_t v) {
  Store16(p, std::uint16_t(v));
  Store16(p + 2, std::uint16_t(v >> 16));
}
inline std::uint16_t Load16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t Load32(const std::uint8_t* p) { return Load16(p) | (std::uint32_t(Load16(p + 2)) << 16); }
inline std::uint64_t Load64(const std::uint8_t* p) { return Load32(p) | (std::uint64_t(Load32(p + 4)) << 32); }

// What the writer knows of an entry when it checks the limits.
struct EntryPlan {
  std::string_view name;             // as given, for messages
  std::uint64_t encodedNameSize = 0;  // bytes of the name in the ANSI code page
  std::uint64_t size = 0;
  std::uint64_t compressedSize = 0;  // exact, or an upper bound
};

// Bytes of an archive of these entries, as CreateZip writes it.
std::uint64_t ArchiveSize(std::span<const EntryPlan> entries);

// The first limit that an archive of these entries would break, as a message; empty when
// the archive fits.
std::string LimitViolation(std::span<const EntryPlan> entries);
// Throws ZipLimitError with that message.
void CheckLimits(std::span<const EntryPlan> entries);

// Entry names: the map's UTF-8 keys in the machine's ANSI code page, and back. Names whose
// language-encoding flag is set are UTF-8 in the archive.
std::string EncodeName(std::string_view utf8);
std::string DecodeName(std::string_view raw, bool flaggedUtf8);

// Buffers about to be filled with n bytes of output. A large one is marked for transparent
// huge pages first: faulting it in 4 KiB pages can cost more than inflating into it. The
// mark is only a hint; without huge pages the buffer is used as it is.
void AdviseHugePages(void* p, std::size_t n);
void ReserveForOutput(std::vector<std::uint8_t>& bytes, std::size_t n);
void ResizeForOutput(std::vector<std::uint8_t>& bytes, std::size_t n);  // zero-filled

struct DosDateTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};
// Local time in DOS form (two-second steps), clamped to the years 1980-2107 it can hold.
DosDateTime ToDosDateTime(std::time_t t);
// The local broken-down time of `t` by the system's zone; false when the system has none.
bool LocalTime(std::time_t t, std::tm& out);

}  // namespace Kel::Bidhaven::Compression::detail
