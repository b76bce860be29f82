// CreateZip: the archive format described in CompressionUtils.h.
//
// Deflate is libdeflate at level 6: on realistic attachments it compresses about twice as
// fast as zlib at the same level, to slightly smaller output (bench/zip). It works on whole
// buffers, which suits us: every entry is in memory already.
#include <libdeflate.h>

#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "Compression/CompressionUtils.h"
#include "Compression/ZipFormat.h"
#include "platform/win/text.h"

namespace Kel::Bidhaven::Compression {
namespace {

using namespace detail;

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Reserve(std::uint64_t /*bytes*/) {}
  virtual void Write(const std::uint8_t* p, std::size_t n) = 0;
};

class BytesSink final : public Sink {
 public:
  explicit BytesSink(Bytes& out) : out_(out) {}
  // Address space only: pages are touched as the archive grows into them.
  void Reserve(std::uint64_t bytes) override { ReserveForOutput(out_, static_cast<std::size_t>(bytes)); }
  void Write(const std::uint8_t* p, std::size_t n) override { out_.insert(out_.end(), p, p + n); }

 private:
  Bytes& out_;
};

class StreamSink final : public Sink {
 public:
  explicit StreamSink(std::ostream& stream) : stream_(stream) {}
  void Write(const std::uint8_t* p, std::size_t n) override {
    try {
      stream_.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
    } catch (const std::ios_base::failure& e) {
      throw ZipIoError(std::string("writing the archive to the stream failed: ") + e.what());
    }
    if (!stream_) throw ZipIoError("writing the archive to the stream failed");
  }
  void Flush() {
    try {
      stream_.flush();
    } catch (const std::ios_base::failure& e) {
      throw ZipIoError(std::string("writing the archive to the stream failed: ") + e.what());
    }
    if (!stream_) throw ZipIoError("writing the archive to the stream failed");
  }

 private:
  std::ostream& stream_;
};

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

// A growable output buffer whose bytes are not initialised: libdeflate writes them.
class RawBuffer {
 public:
  std::uint8_t* Ensure(std::size_t n) {
    if (n > capacity_) {
      data_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
      capacity_ = n;
      AdviseHugePages(data_.get(), n);
    }
    return data_.get();
  }
  std::uint8_t* Data() const { return data_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

// One entry after compression: what its headers say.
struct Packed {
  DosDateTime when;
  std::uint32_t crc = 0;
  std::uint32_t size = 0;
  std::uint32_t compressedSize = 0;
  std::uint32_t offset = 0;
};

Packed Compress(libdeflate_compressor* compressor, const Bytes& content, RawBuffer& out) {
  Packed p;
  p.when = ToDosDateTime(std::time(nullptr));  // the time the entry is started
  p.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, content.data(), content.size()));
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor, content.size());
  const std::size_t n =
      libdeflate_deflate_compress(compressor, content.data(), content.size(), out.Ensure(bound), bound);
  if (n == 0) throw ZipError("Deflate failed although its output buffer had the worst-case size");
  // The limits were checked before (exactly, or against this bound), so the sizes fit.
  p.size = static_cast<std::uint32_t>(content.size());
  p.compressedSize = static_cast<std::uint32_t>(n);
  return p;
}

void WriteLocalEntry(Sink& sink, const Packed& p, const std::string& name, const std::uint8_t* data) {
  std::uint8_t h[kLocalHeaderSize];
  Store32(h, kLocalHeaderSignature);
  Store16(h + 4, kVersion20);  // version needed to extract
  Store16(h + 6, 0);           // flags: no data descriptor, names not flagged as UTF-8
  Store16(h + 8, kMethodDeflate);
  Store16(h + 10, p.when.time);
  Store16(h + 12, p.when.date);
  Store32(h + 14, p.crc);
  Store32(h + 18, p.compressedSize);
  Store32(h + 22, p.size);
  Store16(h + 26, static_cast<std::uint16_t>(name.size()));
  Store16(h + 28, 0);  // no extra field
  sink.Write(h, sizeof h);
  sink.Write(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  sink.Write(data, p.compressedSize);
}

void WriteCentralDirectory(Sink& sink, const std::vector<Packed>& packed, const std::vector<std::string>& names,
                           std::uint32_t offset) {
  Bytes cd;
  for (std::size_t i = 0; i < packed.size(); ++i) {
    const Packed& p = packed[i];
    std::uint8_t h[kCentralHeaderSize];
    Store32(h, kCentralHeaderSignature);
    Store16(h + 4, kVersion20);  // made by: version 2.0, host system 0 (MS-DOS)
    Store16(h + 6, kVersion20);  // needed to extract
    Store16(h + 8, 0);
    Store16(h + 10, kMethodDeflate);
    Store16(h + 12, p.when.time);
    Store16(h + 14, p.when.date);
    Store32(h + 16, p.crc);
    Store32(h + 20, p.compressedSize);
    Store32(h + 24, p.size);
    Store16(h + 28, static_cast<std::uint16_t>(names[i].size()));
    Store16(h + 30, 0);  // extra field
    Store16(h + 32, 0);  // comment
    Store16(h + 34, 0);  // disk number
    Store16(h + 36, 0);  // internal attributes
    Store32(h + 38, 0);  // external attributes
    Store32(h + 42, p.offset);
    cd.insert(cd.end(), h, h + sizeof h);
    cd.insert(cd.end(), names[i].begin(), names[i].end());
  }
  std::uint8_t e[kEndRecordSize];
  Store32(e, kEndRecordSignature);
  Store16(e + 4, 0);  // this disk
  Store16(e + 6, 0);  // disk of the central directory
  Store16(e + 8, static_cast<std::uint16_t>(packed.size()));
  Store16(e + 10, static_cast<std::uint16_t>(packed.size()));
  Store32(e + 12, static_cast<std::uint32_t>(cd.size()));
  Store32(e + 16, offset);
  Store16(e + 20, 0);  // no archive comment
  cd.insert(cd.end(), e, e + sizeof e);
  sink.Write(cd.data(), cd.size());
}

// Encoded names, checked: none empty, none equal to another once in the ANSI code page
// (two entries of one name would make a reader keep only one of them).
std::vector<std::string> EncodeNames(const EntryMap& files) {
  std::vector<std::string> names;
  names.reserve(files.Count());
  for (const auto& [name, content] : files) {
    if (name.empty()) throw ZipNameError("an entry name is empty");
    names.push_back(EncodeName(name));
  }
  std::unordered_map<std::string_view, const std::string*> seen;
  std::size_t i = 0;
  for (const auto& [name, content] : files) {
    auto [it, fresh] = seen.emplace(names[i], &name);
    if (!fresh) {
      throw ZipNameError("entries \"" + *it->second + "\" and \"" + name + "\" would both be named \"" +
                         DecodeName(names[i], false) + "\" in the ANSI code page " + std::to_string(GetACP()));
    }
    ++i;
  }
  return names;
}

void WriteArchive(const EntryMap& files, Sink& sink) {
  const std::vector<std::string> names = EncodeNames(files);
  std::vector<EntryPlan> plans;
  plans.reserve(names.size());
  std::size_t i = 0;
  for (const auto& [name, content] : files) {
    plans.push_back({name, names[i++].size(), content.size(), 0});
  }
  CheckLimits(plans);  // what must hold whatever the compressed sizes turn out to be

  Compressor compressor(libdeflate_alloc_compressor(kDeflateLevel));
  if (!compressor) throw std::bad_alloc();
  for (EntryPlan& p : plans) p.compressedSize = libdeflate_deflate_compress_bound(compressor.get(), p.size);

  std::vector<Packed> packed(plans.size());
  std::uint64_t offset = 0;
  if (LimitViolation(plans).empty()) {
    // Fits even if nothing compresses: write each entry as soon as it is compressed.
    sink.Reserve(ArchiveSize(plans));
    RawBuffer buffer;
    i = 0;
    for (const auto& [name, content] : files) {
      packed[i] = Compress(compressor.get(), content, buffer);
      packed[i].offset = static_cast<std::uint32_t>(offset);
      WriteLocalEntry(sink, packed[i], names[i], buffer.Data());
      offset += kLocalHeaderSize + names[i].size() + packed[i].compressedSize;
      ++i;
    }
  } else {
    // Only the compressed sizes can tell whether the archive fits: compress everything
    // first, so that nothing is written when it does not.
    std::vector<RawBuffer> buffers(plans.size());
    i = 0;
    for (const auto& [name, content] : files) {
      packed[i] = Compress(compressor.get(), content, buffers[i]);
      plans[i].compressedSize = packed[i].compressedSize;
      ++i;
    }
    CheckLimits(plans);
    for (i = 0; i < packed.size(); ++i) {
      packed[i].offset = static_cast<std::uint32_t>(offset);
      WriteLocalEntry(sink, packed[i], names[i], buffers[i].Data());
      offset += kLocalHeaderSize + names[i].size() + packed[i].compressedSize;
    }
  }
  WriteCentralDirectory(sink, packed, names, static_cast<std::uint32_t>(offset));
}

}  // namespace

Bytes CompressionUtils::CreateZip(const EntryMap& files) {
  Bytes out;
  BytesSink sink(out);
  WriteArchive(files, sink);
  return out;
}

void CompressionUtils::CreateZip(const EntryMap& files, std::ostream& stream) {
  StreamSink sink(stream);
  WriteArchive(files, sink);
  sink.Flush();
}

}  // namespace Kel::Bidhaven::Compression
