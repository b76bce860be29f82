// ZIP archives of the submission package: writing a name-to-bytes map as an archive and
// reading an archive back into one.
//
// Written archives: one entry per map entry in map order; each a local header (version needed
// 2.0, flags 0, raw Deflate at level 6 even when empty, DOS date and time of the entry's start
// in local time, CRC-32 and both sizes, no extra field, no data descriptor) and the compressed
// data; then the central directory (made by 2.0 on MS-DOS, attributes 0) and the end record
// without comment. Names are the map's keys converted to the machine's ANSI code page, where
// a character the code page cannot hold becomes "?"; no folder entries, no ZIP64.
//
// Reading is liberal: stored and deflated entries, extra fields, data descriptors and ZIP64
// size fields as Info-ZIP zip and Python's zipfile write them. Entries are read in the order
// of their local headers; each is inflated whole and checked against its CRC-32 and sizes;
// names flagged as UTF-8 are read as UTF-8, others in the ANSI code page; a later entry with
// a name already read replaces the earlier one's content; folder entries ("name/") are kept
// with empty content. A declared size never makes the reader allocate more than the
// compressed data present could produce, and data that inflates past its declared size fails.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <span>

#include "Compression/EntryMap.h"
#include "Compression/ZipErrors.h"

namespace Kel::Bidhaven::Compression {

class CompressionUtils {
 public:
  // The bytes of a new archive. Throws ZipLimitError or ZipNameError before doing any work
  // when the entries cannot form a valid archive.
  static Bytes CreateZip(const EntryMap& files);

  // Writes the archive, central directory included, to `stream` and leaves it open. Works
  // with streams that cannot seek. The limits are checked before the first byte is written;
  // ZipIoError when the stream fails.
  static void CreateZip(const EntryMap& files, std::ostream& stream);

  // Every entry of an archive. Throws ZipFormatError for a damaged or unsupported archive.
  static EntryMap ExtractZip(std::span<const std::uint8_t> zipBytes);

  // The same, for archives from elsewhere: throws ZipLimitError, before inflating the entry
  // that would do it, when the entries' declared sizes add up to more than `maxTotalSize`.
  static EntryMap ExtractZip(std::span<const std::uint8_t> zipBytes, std::uint64_t maxTotalSize);

  // Reads the archive that starts at the stream's position and leaves the stream open. A
  // seekable stream is left just after the archive; a stream that cannot seek is read to its
  // end, since the archive's end is only known from its last record.
  static EntryMap ExtractZip(std::istream& stream);
};

}  // namespace Kel::Bidhaven::Compression
