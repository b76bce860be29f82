// ExtractZip: reads entries one after the other from their local headers.
//
// The end record and central directory are read first, for two things only: where the
// entries end, and the sizes of entries whose local header defers them to a data descriptor
// (written by zip and zipfile when they cannot seek back); the descriptor itself is then
// checked against what was read.
//
// Allocation is bounded by the input: a compressed size must lie within the data present,
// and an uncompressed size within what Deflate can make of that many bytes.
#include <libdeflate.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "Compression/CompressionUtils.h"
#include "Compression/ZipFormat.h"

namespace Kel::Bidhaven::Compression {
namespace {

using namespace detail;

constexpr std::uint32_t kZip64Marker32 = 0xFFFFFFFF;

[[noreturn]] void Fail(const std::string& message) { throw ZipFormatError(message); }

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

std::string Hex32(std::uint32_t v) {
  static const char* digits = "0123456789abcdef";
  std::string s = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) s.push_back(digits[(v >> shift) & 0xF]);
  return s;
}

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The bytes of the archive. Every range is checked with Has() against the part of the archive
// it must lie in before At() reads it.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint64_t Size() const { return data_.size(); }
  bool Has(std::uint64_t at, std::uint64_t n, std::uint64_t limit) const { return at <= limit && n <= limit - at; }
  const std::uint8_t* At(std::uint64_t at) const { return data_.data() + at; }

 private:
  std::span<const std::uint8_t> data_;
};

// What the central directory says of one entry.
struct CentralEntry {
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t compressedSize = 0;
};

struct Directory {
  std::uint64_t offset = 0;  // where the central directory starts: the entries end there
  std::uint64_t entries = 0;
  std::uint64_t archiveEnd = 0;
  std::unordered_map<std::uint64_t, CentralEntry> byLocalOffset;
};

// Replaces the 32-bit fields that hold the ZIP64 marker by the 64-bit values of the ZIP64
// extra field, which holds them in this order, and only those that are marked. False when
// a marked field finds no value there.
bool ApplyZip64(const std::uint8_t* extra, std::size_t extraSize, std::uint64_t* fields[], const bool marked[],
                int count) {
  bool needed = false;
  for (int i = 0; i < count; ++i) needed = needed || marked[i];
  if (!needed) return true;
  std::size_t pos = 0;
  while (pos + 4 <= extraSize) {
    const std::uint16_t id = Load16(extra + pos);
    const std::size_t end = pos + 4 + Load16(extra + pos + 2);
    if (end > extraSize) return false;
    if (id == kZip64ExtraId) {
      std::size_t at = pos + 4;
      for (int i = 0; i < count; ++i) {
        if (!marked[i]) continue;
        if (at + 8 > end) return false;
        *fields[i] = Load64(extra + at);
        at += 8;
      }
      return true;
    }
    pos = end;
  }
  return false;
}

// The end record nearest the end of the data (it is followed by at most a 65,535-byte comment)
// whose central directory ends where the record, or its ZIP64 form, begins.
Directory ReadDirectory(const Reader& r) {
  const std::uint64_t size = r.Size();
  if (size < kEndRecordSize) Fail("not a ZIP archive: " + std::to_string(size) + " bytes are too few");
  const std::uint64_t lowest = size - kEndRecordSize > kMaxCommentSize ? size - kEndRecordSize - kMaxCommentSize : 0;
  for (std::uint64_t pos = size - kEndRecordSize + 1; pos-- > lowest;) {
    const std::uint8_t* e = r.At(pos);
    if (Load32(e) != kEndRecordSignature) continue;
    const std::uint16_t commentSize = Load16(e + 20);
    if (!r.Has(pos + kEndRecordSize, commentSize, size)) continue;
    Directory d;
    std::uint64_t diskNumber = Load16(e + 4), cdDisk = Load16(e + 6);
    d.entries = Load16(e + 10);
    std::uint64_t cdSize = Load32(e + 12);
    d.offset = Load32(e + 16);
    std::uint64_t cdEnd = pos;
    // A ZIP64 end record, when there is one, sits between the central directory and the end
    // record, found through the locator just before the end record. zip writes one for
    // streamed input even when the 32-bit fields hold the values.
    if (pos >= kZip64LocatorSize && Load32(r.At(pos - kZip64LocatorSize)) == kZip64LocatorSignature) {
      const std::uint64_t z = Load64(r.At(pos - kZip64LocatorSize + 8));
      if (r.Has(z, kZip64EndRecordSize, pos - kZip64LocatorSize) && Load32(r.At(z)) == kZip64EndRecordSignature) {
        diskNumber = Load32(r.At(z + 16));
        cdDisk = Load32(r.At(z + 20));
        d.entries = Load64(r.At(z + 32));
        cdSize = Load64(r.At(z + 40));
        d.offset = Load64(r.At(z + 48));
        cdEnd = z;
      }
    }
    // Without one, 0xFFFF entries are simply 65,535, as writers without ZIP64 may write.
    if (d.offset > cdEnd || cdSize != cdEnd - d.offset) continue;
    if (diskNumber != 0 || cdDisk != 0) Fail("split (multi-disk) ZIP archives are not supported");
    d.archiveEnd = pos + kEndRecordSize + commentSize;

    std::uint64_t at = d.offset;
    for (std::uint64_t i = 0; i < d.entries; ++i) {
      const auto what = [i] { return "central directory entry " + std::to_string(i + 1); };
      if (!r.Has(at, kCentralHeaderSize, cdEnd)) Fail("the central directory is truncated at " + what());
      const std::uint8_t* h = r.At(at);
      if (Load32(h) != kCentralHeaderSignature) Fail("bad signature at " + what());
      const std::uint16_t nameSize = Load16(h + 28), extraSize = Load16(h + 30), commentSize2 = Load16(h + 32);
      if (!r.Has(at + kCentralHeaderSize, std::uint64_t(nameSize) + extraSize + commentSize2, cdEnd)) {
        Fail("the central directory is truncated at " + what());
      }
      CentralEntry c;
      c.crc = Load32(h + 16);
      c.compressedSize = Load32(h + 20);
      c.size = Load32(h + 24);
      std::uint64_t localOffset = Load32(h + 42);
      std::uint64_t* fields[] = {&c.size, &c.compressedSize, &localOffset};
      const bool marked[] = {c.size == kZip64Marker32, c.compressedSize == kZip64Marker32, localOffset == kZip64Marker32};
      if (!ApplyZip64(r.At(at + kCentralHeaderSize + nameSize), extraSize, fields, marked, 3)) {
        Fail(what() + " is marked as ZIP64 but has no complete ZIP64 extra field");
      }
      d.byLocalOffset.emplace(localOffset, c);
      at += kCentralHeaderSize + nameSize + extraSize + commentSize2;
    }
    return d;
  }
  Fail("not a ZIP archive, or a truncated one: no end of central directory record");
}

// The data descriptor after an entry's data: optional signature, CRC-32, then both sizes in
// 4 bytes each, or 8 with ZIP64. Returns its length once it matches what was read.
std::uint64_t CheckDescriptor(const Reader& r, std::uint64_t at, std::uint64_t limit, bool zip64,
                              const CentralEntry& expected, const std::string& name) {
  const std::uint64_t sizeBytes = zip64 ? 8 : 4;
  for (std::uint64_t sig : {4, 0}) {
    const std::uint64_t length = sig + 4 + 2 * sizeBytes;
    if (!r.Has(at, length, limit)) continue;
    const std::uint8_t* p = r.At(at);
    if (sig != 0 && Load32(p) != kDataDescriptorSignature) continue;
    p += sig;
    const std::uint64_t csize = zip64 ? Load64(p + 4) : Load32(p + 4);
    const std::uint64_t usize = zip64 ? Load64(p + 4 + sizeBytes) : Load32(p + 4 + sizeBytes);
    if (Load32(p) == expected.crc && csize == expected.compressedSize && usize == expected.size) return length;
  }
  Fail("the data descriptor of entry " + Quoted(name) + " is missing or disagrees with the central directory");
}

Bytes Inflate(libdeflate_decompressor* d, const std::uint8_t* in, std::uint64_t compressedSize, std::uint64_t size,
              const std::string& name) {
  if (size > compressedSize * kMaxDeflateRatio) {
    Fail("entry " + Quoted(name) + " declares " + std::to_string(size) + " bytes from " +
         std::to_string(compressedSize) + " compressed bytes, more than Deflate can produce");
  }
  Bytes out;
  ResizeForOutput(out, static_cast<std::size_t>(size));
  std::uint8_t spare;  // libdeflate wants a buffer even for empty output
  std::size_t inUsed = 0, outUsed = 0;
  const libdeflate_result rc =
      libdeflate_deflate_decompress_ex(d, in, static_cast<std::size_t>(compressedSize), out.empty() ? &spare : out.data(),
                                       out.size(), &inUsed, &outUsed);
  if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) {
    Fail("entry " + Quoted(name) + " inflates past its declared size of " + std::to_string(size) + " bytes");
  }
  if (rc != LIBDEFLATE_SUCCESS) Fail("entry " + Quoted(name) + " has damaged compressed data");
  if (outUsed != size) {
    Fail("entry " + Quoted(name) + " inflates to " + std::to_string(outUsed) + " bytes, not the declared " +
         std::to_string(size));
  }
  if (inUsed != compressedSize) {
    Fail("the compressed data of entry " + Quoted(name) + " ends after " + std::to_string(inUsed) +
         " bytes, not the declared " + std::to_string(compressedSize));
  }
  return out;
}

EntryMap ReadEntries(const Reader& r, const Directory& dir, std::uint64_t maxTotalSize) {
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(libdeflate_alloc_decompressor());
  if (!decompressor) throw std::bad_alloc();
  EntryMap files;
  std::uint64_t count = 0;
  std::uint64_t total = 0;  // declared sizes so far: what reading has allocated at most
  std::uint64_t at = 0;
  while (at < dir.offset) {
    const std::uint64_t headerAt = at;
    if (!r.Has(at, kLocalHeaderSize, dir.offset)) Fail("truncated local header at offset " + std::to_string(at));
    const std::uint8_t* h = r.At(at);
    if (Load32(h) != kLocalHeaderSignature) Fail("bad local header signature at offset " + std::to_string(at));
    const std::uint16_t flags = Load16(h + 6), method = Load16(h + 8);
    CentralEntry e;
    e.crc = Load32(h + 14);
    e.compressedSize = Load32(h + 18);
    e.size = Load32(h + 22);
    const std::uint16_t nameSize = Load16(h + 26), extraSize = Load16(h + 28);
    at += kLocalHeaderSize;
    if (!r.Has(at, std::uint64_t(nameSize) + extraSize, dir.offset)) {
      Fail("truncated local header at offset " + std::to_string(headerAt));
    }
    const std::string rawName(reinterpret_cast<const char*>(r.At(at)), nameSize);
    const std::string name = DecodeName(rawName, (flags & kFlagUtf8Name) != 0);
    const std::uint8_t* extra = r.At(at + nameSize);
    at += std::uint64_t(nameSize) + extraSize;

    if (flags & kFlagEncrypted) Fail("entry " + Quoted(name) + " is encrypted, which is not supported");
    if (method != kMethodStored && method != kMethodDeflate) {
      Fail("entry " + Quoted(name) + " uses compression method " + std::to_string(method) +
           ", which is not supported (only stored and Deflate)");
    }
    std::uint64_t* fields[] = {&e.size, &e.compressedSize};
    const bool marked[] = {e.size == kZip64Marker32, e.compressedSize == kZip64Marker32};
    const bool zip64 = marked[0] || marked[1];
    if (!ApplyZip64(extra, extraSize, fields, marked, 2)) {
      Fail("entry " + Quoted(name) + " is marked as ZIP64 but has no complete ZIP64 extra field");
    }
    const bool hasDescriptor = (flags & kFlagDataDescriptor) != 0;
    if (hasDescriptor) {
      auto it = dir.byLocalOffset.find(headerAt);
      if (it == dir.byLocalOffset.end()) {
        Fail("entry " + Quoted(name) + " defers its sizes to a data descriptor but is not in the central directory");
      }
      e = it->second;
    }

    if (!r.Has(at, e.compressedSize, dir.offset)) {
      Fail("entry " + Quoted(name) + " is truncated: " + std::to_string(e.compressedSize) +
           " bytes of data declared, " + std::to_string(dir.offset - at) + " present");
    }
    if (e.size > maxTotalSize - total) {
      throw ZipLimitError("entry " + Quoted(name) + " would take the archive's content past " +
                          std::to_string(maxTotalSize) + " bytes (" + std::to_string(total) + " read before it, " +
                          std::to_string(e.size) + " declared)");
    }
    total += e.size;
    Bytes content;
    if (method == kMethodStored) {
      if (e.size != e.compressedSize) Fail("stored entry " + Quoted(name) + " has differing sizes");
      ResizeForOutput(content, static_cast<std::size_t>(e.size));
      std::copy(r.At(at), r.At(at) + e.size, content.begin());
    } else {
      content = Inflate(decompressor.get(), r.At(at), e.compressedSize, e.size, name);
    }
    const auto crc = static_cast<std::uint32_t>(libdeflate_crc32(0, content.data(), content.size()));
    if (crc != e.crc) {
      Fail("entry " + Quoted(name) + " fails its CRC-32 check (declared " + Hex32(e.crc) + ", computed " + Hex32(crc) +
           ")");
    }
    at += e.compressedSize;
    if (hasDescriptor) at += CheckDescriptor(r, at, dir.offset, zip64, e, name);

    if (!name.empty() && name.back() == '/') content.clear();  // a folder entry
    files.Set(name, std::move(content));
    ++count;
  }
  if (count != dir.entries) {
    Fail("the central directory lists " + std::to_string(dir.entries) + " entries, but the archive holds " +
         std::to_string(count));
  }
  return files;
}

EntryMap ReadArchive(std::span<const std::uint8_t> data, std::uint64_t* archiveEnd,
                     std::uint64_t maxTotalSize = UINT64_MAX) {
  const Reader r(data);
  const Directory dir = ReadDirectory(r);
  EntryMap files = ReadEntries(r, dir, maxTotalSize);
  if (archiveEnd != nullptr) *archiveEnd = dir.archiveEnd;
  return files;
}

// Restores a stream's exception mask on the way out, so reading to the end cannot throw.
class ExceptionMaskGuard {
 public:
  explicit ExceptionMaskGuard(std::ios& s) : stream_(s), saved_(s.exceptions()) { stream_.exceptions(std::ios::goodbit); }
  ~ExceptionMaskGuard() {
    try {
      stream_.exceptions(saved_);
    } catch (...) {  // the mask is restored even if the state it now reports would throw
    }
  }

 private:
  std::ios& stream_;
  std::ios::iostate saved_;
};

// The rest of the stream. The buffer grows as data arrives, from `expected` bytes (the length
// a seekable stream reports) or a small first chunk.
Bytes ReadRest(std::istream& in, std::size_t expected) {
  Bytes data;
  std::size_t chunk = expected > 0 ? expected + 1 : std::size_t(1) << 16;
  while (true) {
    const std::size_t have = data.size();
    ResizeForOutput(data, have + chunk);
    in.read(reinterpret_cast<char*>(data.data() + have), static_cast<std::streamsize>(chunk));
    const auto got = static_cast<std::size_t>(in.gcount());
    data.resize(have + got);
    if (in.bad()) throw ZipIoError("reading the archive from the stream failed");
    if (got < chunk) break;
    chunk = std::min<std::size_t>(data.size(), std::size_t(64) << 20);
  }
  return data;
}

}  // namespace

EntryMap CompressionUtils::ExtractZip(std::span<const std::uint8_t> zipBytes) { return ReadArchive(zipBytes, nullptr); }

EntryMap CompressionUtils::ExtractZip(std::span<const std::uint8_t> zipBytes, std::uint64_t maxTotalSize) {
  return ReadArchive(zipBytes, nullptr, maxTotalSize);
}

EntryMap CompressionUtils::ExtractZip(std::istream& stream) {
  ExceptionMaskGuard guard(stream);
  const std::istream::pos_type start = stream.tellg();
  const bool seekable = start != std::istream::pos_type(-1);
  std::size_t expected = 0;
  if (seekable) {
    stream.seekg(0, std::ios::end);
    const std::istream::pos_type end = stream.tellg();
    stream.seekg(start);
    if (end != std::istream::pos_type(-1) && end > start) expected = static_cast<std::size_t>(end - start);
  }
  const Bytes data = ReadRest(stream, expected);
  std::uint64_t archiveEnd = 0;
  EntryMap files = ReadArchive(data, &archiveEnd);
  stream.clear();
  if (seekable) {
    stream.seekg(start + static_cast<std::streamoff>(archiveEnd));
  } else {
    stream.setstate(std::ios::eofbit);
  }
  return files;
}

}  // namespace Kel::Bidhaven::Compression
