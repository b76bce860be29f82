// ZipWalker: an archive checked as it streams past (ZipStream.h). A push parser, so that an
// archive inside another one's entry can be walked from the outer entry's inflated bytes
// without either being held whole.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <new>
#include <string>

#include "Compression/ZipFormat.h"
#include "Compression/ZipStream.h"

namespace Kel::Bidhaven::Compression {

using namespace detail;

namespace {

// Checks a ZIP archive while its bytes arrive in chunks cut anywhere. Feed drives a state machine:
// header bytes gather until a local header is whole, the entry's data then passes to its sink
// while length and CRC are tallied, and the totals are judged before the next header. The first
// central directory or end record signature sends all later bytes into a buffer, which Finish
// compares with the entries recorded on the way. Nothing is rolled back when a check throws, so a
// walker is of no use after an error.
constexpr std::size_t kMaxDirectory = std::size_t(64) << 20;
// Bounds each sink call for a Deflate entry; a stored entry's bytes are passed on in whatever
// lengths they were fed.
constexpr std::size_t kOutPiece = 256 * 1024;

[[noreturn]] void Fail(const std::string& message) { throw ZipFormatError(message); }

// What a local header declared, kept until the central directory can be compared with it. The
// offset is wider than the directory's 32-bit field, so an entry starting at 4 GiB or later cannot
// match.
struct LocalEntry {
  std::string rawName;
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t offset = 0;
};

}  // namespace

struct ZipWalker::State {
  enum class Phase { Header, Data, Directory, Finished };

  Options options;
  Phase phase = Phase::Header;
  Bytes pending;  // header bytes gathered so far
  std::uint64_t position = 0;  // archive offset of the next byte to take
  std::vector<LocalEntry> entries;
  LocalEntry current;
  Sink sink;
  // Compressed bytes of the current entry still to come; produced counts the bytes that came out.
  std::uint64_t dataLeft = 0;
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  bool streamEnded = false;
  // Set up at the first Deflate entry and reset for later ones. zlib keeps a pointer back to this
  // struct, so it must stay at one address, which holding State by pointer ensures.
  z_stream z{};
  bool zReady = false;
  Bytes out;
  std::uint64_t directoryOffset = 0;
  Bytes directory;

  ~State() {
    if (zReady) inflateEnd(&z);
  }

  std::string Quoted() const { return "\"" + current.name + "\""; }

  // Consumes bytes of a local header; true when the header is complete.
  bool TakeHeader(std::span<const std::uint8_t>& in) {
    // Tops pending up to need bytes in total, not need more, so TakeHeader can restart from its
    // top on every call. With 10 bytes pending, gather(4) takes nothing and gather(30) takes up to
    // 20.
    auto gather = [&](std::size_t need) {
      const std::size_t n = std::min(need - std::min(need, pending.size()), in.size());
      pending.insert(pending.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
      in = in.subspan(n);
      position += n;
      return pending.size() >= need;
    };
    if (!gather(4)) return false;
    const std::uint32_t signature = Load32(pending.data());
    // No more local headers follow. An archive without entries gets here at once, through its end
    // record. The four signature bytes already taken belong to the directory, so they are moved
    // there and its offset is set back by them.
    if (signature == kCentralHeaderSignature || signature == kEndRecordSignature) {
      phase = Phase::Directory;
      directoryOffset = position - pending.size();
      directory = std::move(pending);
      pending.clear();
      return false;
    }
    if (signature != kLocalHeaderSignature) Fail("bad local header signature at offset " + std::to_string(position - pending.size()));
    if (!gather(kLocalHeaderSize)) return false;
    const std::uint8_t* h = pending.data();
    const std::size_t nameSize = Load16(h + 26), extraSize = Load16(h + 28);
    if (!gather(kLocalHeaderSize + nameSize + extraSize)) return false;
    h = pending.data();
    const std::uint16_t flags = Load16(h + 6);
    current = LocalEntry{};
    current.offset = position - pending.size();
    current.rawName.assign(reinterpret_cast<const char*>(h + kLocalHeaderSize), nameSize);
    current.name = DecodeName(current.rawName, (flags & kFlagUtf8Name) != 0);
    current.method = Load16(h + 8);
    current.crc = Load32(h + 14);
    current.compressedSize = Load32(h + 18);
    current.size = Load32(h + 22);
    if (flags & kFlagEncrypted) Fail("entry " + Quoted() + " is encrypted, which is not supported");
    if (flags & kFlagDataDescriptor) Fail("entry " + Quoted() + " defers its sizes to a data descriptor");
    // This value in a size field says that the real size is in a ZIP64 extra field.
    if (current.size == 0xFFFFFFFF || current.compressedSize == 0xFFFFFFFF) Fail("entry " + Quoted() + " uses ZIP64");
    if (current.method != kMethodStored && current.method != kMethodDeflate) {
      Fail("entry " + Quoted() + " uses compression method " + std::to_string(current.method) +
           ", which is not supported (only stored and Deflate)");
    }
    if (current.method == kMethodStored && current.size != current.compressedSize) {
      Fail("stored entry " + Quoted() + " has differing sizes");
    }
    pending.clear();
    return true;
  }

  void StartData() {
    phase = Phase::Data;
    dataLeft = current.compressedSize;
    produced = 0;
    crc = 0;
    streamEnded = false;
    // Asked for every entry, even when inflate is false and the sink will get no bytes.
    sink = options.sinkFor ? options.sinkFor(current.name, current.size) : Sink{};
    if (options.inflate && current.method == kMethodDeflate) {
      if (!zReady) {
        // Negative window bits mean raw Deflate, without zlib's header and checksum, as ZIP stores
        // it.
        if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
        zReady = true;
      } else {
        inflateReset(&z);
      }
      out.resize(kOutPiece);
    }
    // No data is due, so the entry ends here. An empty stored entry passes; when inflating, a
    // Deflate entry fails as cut short, since even empty Deflate data takes some bytes.
    if (dataLeft == 0) EndData();
  }

  void Deliver(const std::uint8_t* p, std::size_t n) {
    produced += n;
    // Checked before the sink is called, so it never gets more than the declared size: with 10
    // declared and 8 delivered, a further 5 make 13 and are refused.
    if (produced > current.size) {
      Fail("entry " + Quoted() + " inflates past its declared size of " + std::to_string(current.size) + " bytes");
    }
    crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, p, n));
    if (sink) sink({p, n});
  }

  void TakeData(std::span<const std::uint8_t>& in) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(dataLeft, in.size()));
    const std::span<const std::uint8_t> data = in.first(n);
    in = in.subspan(n);
    position += n;
    dataLeft -= n;
    if (options.inflate) {
      if (current.method == kMethodStored) {
        Deliver(data.data(), data.size());
      } else {
        Inflate(data);
      }
    }
    if (dataLeft == 0) EndData();
  }

  void Inflate(std::span<const std::uint8_t> data) {
    z.next_in = const_cast<std::uint8_t*>(data.data());
    // The cast loses nothing: data is at most the entry's compressed size, which came from a
    // 32-bit field.
    z.avail_in = static_cast<uInt>(data.size());
    // TakeData has already lowered dataLeft, so zero means this is the entry's last input. The
    // loop then goes on without input, because zlib may still hold output that did not fit in out.
    // Before that, held output can wait for the next call.
    while (z.avail_in > 0 || (!streamEnded && dataLeft == 0)) {
      if (streamEnded) Fail("the compressed data of entry " + Quoted() + " ends before its declared size");
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) Fail("entry " + Quoted() + " has damaged compressed data");
      Deliver(out.data(), out.size() - z.avail_out);
      if (rc == Z_STREAM_END) streamEnded = true;
      // Room left in out with all input used means zlib has nothing more to give. Without this
      // exit, a truncated stream would loop forever; EndData reports it instead.
      if (rc == Z_BUF_ERROR || (z.avail_out != 0 && z.avail_in == 0 && !streamEnded)) break;
    }
  }

  // Runs once per entry. The sink has had all the bytes by now, so its owner must not rely on them
  // until this has passed.
  void EndData() {
    if (options.inflate) {
      if (current.method == kMethodDeflate && !streamEnded) {
        Fail("the compressed data of entry " + Quoted() + " is cut short");
      }
      if (produced != current.size) {
        Fail("entry " + Quoted() + " inflates to " + std::to_string(produced) + " bytes, not the declared " +
             std::to_string(current.size));
      }
      if (crc != current.crc) Fail("entry " + Quoted() + " fails its CRC-32 check");
    }
    sink = {};
    entries.push_back(std::move(current));
    phase = Phase::Header;
  }

  void Feed(std::span<const std::uint8_t> in) {
    // Each pass takes at least one byte or throws, so the loop ends.
    while (!in.empty()) {
      switch (phase) {
        case Phase::Header:
          if (TakeHeader(in)) StartData();
          break;
        case Phase::Data:
          TakeData(in);
          break;
        case Phase::Directory:
          if (directory.size() + in.size() > kMaxDirectory) Fail("the central directory is larger than 64 MiB");
          directory.insert(directory.end(), in.begin(), in.end());
          position += in.size();
          in = {};
          break;
        case Phase::Finished:
          Fail("bytes follow the end of the archive");
      }
    }
  }

  // Walks the directory in step with entries, so the order must match too. Each length is checked
  // before at moves past it, so at never exceeds d.size() and the unsigned subtractions cannot
  // wrap.
  void CheckDirectory() {
    if (phase == Phase::Data) Fail("the archive ends inside the data of entry " + Quoted());
    if (phase != Phase::Directory) Fail("the archive ends without a central directory");
    const Bytes& d = directory;
    std::size_t at = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const LocalEntry& e = entries[i];
      const std::string what = "the central directory entry of \"" + e.name + "\"";
      if (d.size() - at < kCentralHeaderSize || Load32(d.data() + at) != kCentralHeaderSignature) {
        Fail(what + " is missing or damaged");
      }
      const std::uint8_t* h = d.data() + at;
      const std::size_t nameSize = Load16(h + 28), extraSize = Load16(h + 30), commentSize = Load16(h + 32);
      if (d.size() - at - kCentralHeaderSize < nameSize + extraSize + commentSize) Fail(what + " is truncated");
      const std::string rawName(reinterpret_cast<const char*>(h + kCentralHeaderSize), nameSize);
      // Names are compared as raw bytes, so the result does not depend on how they decode.
      if (rawName != e.rawName || Load16(h + 10) != e.method || Load32(h + 16) != e.crc ||
          Load32(h + 20) != e.compressedSize || Load32(h + 24) != e.size || Load32(h + 42) != e.offset) {
        Fail(what + " disagrees with its local header");
      }
      at += kCentralHeaderSize + nameSize + extraSize + commentSize;
    }
    if (d.size() - at < kEndRecordSize || Load32(d.data() + at) != kEndRecordSignature) {
      Fail("the central directory lists more entries than the archive holds, or its end record is missing");
    }
    const std::uint8_t* e = d.data() + at;
    if (Load16(e + 4) != 0 || Load16(e + 6) != 0) Fail("split (multi-disk) ZIP archives are not supported");
    // Here at is the length of the central headers alone: one entry with a 5-byte name and no
    // extra field or comment gives 46 + 5 = 51. The counts are 16-bit, so more than 65535 entries
    // cannot match.
    if (Load16(e + 8) != entries.size() || Load16(e + 10) != entries.size() || Load32(e + 12) != at ||
        Load32(e + 16) != directoryOffset) {
      Fail("the end of central directory record disagrees with the entries");
    }
    // An archive comment is accepted if its declared length accounts for exactly the bytes left.
    if (d.size() - at - kEndRecordSize != Load16(e + 20)) Fail("bytes follow the end of the archive");
    phase = Phase::Finished;
  }
};

ZipWalker::ZipWalker(Options options) : state_(std::make_unique<State>()) { state_->options = std::move(options); }
ZipWalker::~ZipWalker() = default;

void ZipWalker::Feed(std::span<const std::uint8_t> bytes) { state_->Feed(bytes); }

// Succeeds only once: the check leaves the Directory phase, so a second call throws.
std::vector<std::string> ZipWalker::Finish() {
  state_->CheckDirectory();
  std::vector<std::string> names;
  for (const LocalEntry& e : state_->entries) names.push_back(e.name);
  return names;
}

}  // namespace Kel::Bidhaven::Compression
