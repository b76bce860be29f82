// CreateZip and WriteZipStream: the archive format described in CompressionUtils.h, written
// by one engine (ZipStream.h says how entries are cut into pieces and compressed).
//
// Engines, by measurement on the upload benchmark's attachments (README, "ZIP utility"):
// libdeflate at level 6 compresses about twice as fast as zlib at the same level to slightly
// smaller output, but only whole buffers; zlib can start from a preset dictionary and end a
// piece on a byte boundary, which is what joins pieces compressed in parallel into one stream.
// So whole entries up to a piece's size go to libdeflate, larger ones to zlib piece by piece.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Compression/CompressionUtils.h"
#include "Compression/ZipFormat.h"
#include "Compression/ZipStream.h"
#include "platform/win/text.h"

namespace Kel::Bidhaven::Compression {
namespace {

using namespace detail;

// A piece is a whole number of stored blocks, so that stored pieces add up to exactly the
// stored size of the entry.
constexpr std::size_t kStoredBlock = 0xFFFF;
constexpr std::size_t kPiece = 16 * kStoredBlock;
constexpr std::size_t kDictionary = 32 * 1024;
// Entries up to this size are compressed without a trial: the trial would cost as much.
constexpr std::size_t kTrial = 64 * 1024;
// A trial that saves less than this share (in 1/100) marks the entry as incompressible.
constexpr std::size_t kMinSavingPercent = 3;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

Compressor NewCompressor(int level) {
  Compressor c(libdeflate_alloc_compressor(level));
  if (!c) throw std::bad_alloc();
  return c;
}

// `data` as stored Deflate blocks; the last block is final when `final` is set.
void AppendStored(const std::uint8_t* data, std::size_t n, bool final, Bytes& out) {
  do {
    const std::size_t len = std::min(n, kStoredBlock);
    n -= len;
    const std::uint8_t header[5] = {std::uint8_t(final && n == 0 ? 1 : 0), std::uint8_t(len), std::uint8_t(len >> 8),
                                    std::uint8_t(~len), std::uint8_t(~len >> 8)};
    out.insert(out.end(), header, header + 5);
    out.insert(out.end(), data, data + len);
    data += len;
  } while (n > 0);
}

enum class Coding : std::uint8_t {
  Whole,   // the entry in one piece, libdeflate
  Piece,   // one of several pieces, zlib with the previous piece's tail as dictionary
  Stored,  // stored blocks
};

struct Job {
  std::size_t entry = 0;
  bool first = false;
  bool last = false;
  Coding coding = Coding::Whole;
  Bytes in;
  Bytes dictionary;
  Bytes out;
  std::uint32_t crc = 0;
  std::exception_ptr error;
  bool done = false;  // guarded by Pool::mutex_
};

struct ZStream {
  z_stream s{};
  ZStream() {
    if (deflateInit2(&s, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  }
  ~ZStream() { deflateEnd(&s); }
};

// Each compressing thread's own engines. Not thread_local: a module with thread-exit
// destructors cannot be unloaded while the threads that ran them live.
struct Engines {
  Compressor whole = NewCompressor(kDeflateLevel);
  ZStream z;
};

void Compress(Job& job, Engines& engines) {
  job.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, job.in.data(), job.in.size()));
  const std::size_t storedSize = StoredDeflateSize(job.in.size());
  if (job.coding == Coding::Whole) {
    libdeflate_compressor* compressor = engines.whole.get();
    const std::size_t bound = libdeflate_deflate_compress_bound(compressor, job.in.size());
    job.out.resize(bound);
    const std::size_t n = libdeflate_deflate_compress(compressor, job.in.data(), job.in.size(), job.out.data(), bound);
    if (n == 0) throw ZipError("Deflate failed although its output buffer had the worst-case size");
    job.out.resize(n);
  } else if (job.coding == Coding::Piece) {
    ZStream& z = engines.z;
    deflateReset(&z.s);
    if (!job.dictionary.empty() &&
        deflateSetDictionary(&z.s, job.dictionary.data(), static_cast<uInt>(job.dictionary.size())) != Z_OK) {
      throw ZipError("Deflate refused the dictionary of a piece");
    }
    job.out.resize(deflateBound(&z.s, job.in.size()) + 16);
    z.s.next_in = job.in.data();
    z.s.avail_in = static_cast<uInt>(job.in.size());
    z.s.next_out = job.out.data();
    z.s.avail_out = static_cast<uInt>(job.out.size());
    // Not the last piece: a sync flush ends it on a byte boundary with no final block, and
    // the next piece's stream goes on from there.
    const int rc = deflate(&z.s, job.last ? Z_FINISH : Z_SYNC_FLUSH);
    if (rc != (job.last ? Z_STREAM_END : Z_OK) || z.s.avail_in != 0) throw ZipError("Deflate failed on a piece");
    job.out.resize(job.out.size() - z.s.avail_out);
  }
  if (job.coding == Coding::Stored || job.out.size() > storedSize) {
    job.out.clear();
    job.out.reserve(storedSize);
    AppendStored(job.in.data(), job.in.size(), job.last, job.out);
  }
}

// Threads that compress jobs in the order they are given; the writer takes the results in
// the same order.
class Pool {
 public:
  explicit Pool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void Submit(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  void Wait(Job& job) {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return job.done; });
  }

 private:
  void Work() {
    Engines engines;
    while (true) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;  // closing, and nothing is left to do
        job = std::move(queue_.front());
        queue_.pop_front();
        // Jobs left when closing are dropped: the writer has given up on them.
        if (closing_) {
          job->done = true;
          finished_.notify_all();
          continue;
        }
      }
      try {
        Compress(*job, engines);
      } catch (...) {
        job->error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        job->done = true;
      }
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::deque<std::shared_ptr<Job>> queue_;  // guarded by mutex_
  bool closing_ = false;                    // guarded by mutex_
  std::vector<std::thread> threads_;
};

struct EntryState {
  std::string name;  // in the ANSI code page
  DosDateTime when;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t offset = 0;
};

void LocalHeader(const EntryState& e, std::uint8_t* h) {
  Store32(h, kLocalHeaderSignature);
  Store16(h + 4, kVersion20);  // version needed to extract
  Store16(h + 6, 0);           // flags: no data descriptor, names not flagged as UTF-8
  Store16(h + 8, kMethodDeflate);
  Store16(h + 10, e.when.time);
  Store16(h + 12, e.when.date);
  Store32(h + 14, e.crc);
  Store32(h + 18, static_cast<std::uint32_t>(e.compressedSize));
  Store32(h + 22, static_cast<std::uint32_t>(e.size));
  Store16(h + 26, static_cast<std::uint16_t>(e.name.size()));
  Store16(h + 28, 0);  // no extra field
}

Bytes CentralDirectory(const std::vector<EntryState>& entries, std::uint64_t offset) {
  Bytes cd;
  for (const EntryState& e : entries) {
    std::uint8_t h[kCentralHeaderSize];
    Store32(h, kCentralHeaderSignature);
    Store16(h + 4, kVersion20);  // made by: version 2.0, host system 0 (MS-DOS)
    Store16(h + 6, kVersion20);  // needed to extract
    Store16(h + 8, 0);
    Store16(h + 10, kMethodDeflate);
    Store16(h + 12, e.when.time);
    Store16(h + 14, e.when.date);
    Store32(h + 16, e.crc);
    Store32(h + 20, static_cast<std::uint32_t>(e.compressedSize));
    Store32(h + 24, static_cast<std::uint32_t>(e.size));
    Store16(h + 28, static_cast<std::uint16_t>(e.name.size()));
    Store16(h + 30, 0);  // extra field
    Store16(h + 32, 0);  // comment
    Store16(h + 34, 0);  // disk number
    Store16(h + 36, 0);  // internal attributes
    Store32(h + 38, 0);  // external attributes
    Store32(h + 42, static_cast<std::uint32_t>(e.offset));
    cd.insert(cd.end(), h, h + sizeof h);
    cd.insert(cd.end(), e.name.begin(), e.name.end());
  }
  std::uint8_t end[kEndRecordSize];
  Store32(end, kEndRecordSignature);
  Store16(end + 4, 0);  // this disk
  Store16(end + 6, 0);  // disk of the central directory
  Store16(end + 8, static_cast<std::uint16_t>(entries.size()));
  Store16(end + 10, static_cast<std::uint16_t>(entries.size()));
  Store32(end + 12, static_cast<std::uint32_t>(cd.size()));
  Store32(end + 16, static_cast<std::uint32_t>(offset));
  Store16(end + 20, 0);  // no archive comment
  cd.insert(cd.end(), end, end + sizeof end);
  return cd;
}

// Encoded names, checked: none empty, none equal to another once in the ANSI code page
// (two entries of one name would make a reader keep only one of them).
std::vector<std::string> EncodeNames(std::span<const StreamEntry> entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const StreamEntry& e : entries) {
    if (e.name.empty()) throw ZipNameError("an entry name is empty");
    names.push_back(EncodeName(e.name));
  }
  std::unordered_map<std::string_view, const std::string*> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto [it, fresh] = seen.emplace(names[i], &entries[i].name);
    if (!fresh) {
      throw ZipNameError("entries \"" + *it->second + "\" and \"" + entries[i].name + "\" would both be named \"" +
                         DecodeName(names[i], false) + "\" in the ANSI code page " + std::to_string(GetACP()));
    }
  }
  return names;
}

// Reads exactly n bytes of an entry, or fewer at its end.
std::size_t ReadFull(EntrySource& source, std::uint8_t* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const std::size_t r = source.Read(p + got, n - got);
    if (r == 0) break;
    got += r;
  }
  return got;
}

class Writer {
 public:
  Writer(std::span<const StreamEntry> entries, ArchiveOutput& output, const StreamOptions& options)
      : entries_(entries), output_(output), options_(options) {}

  std::uint64_t Run() {
    const std::vector<std::string> names = EncodeNames(entries_);
    std::vector<EntryPlan> plans;
    plans.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) plans.push_back({entries_[i].name, names[i].size(), entries_[i].size, 0});
    CheckLimits(plans);  // what must hold whatever the compressed sizes turn out to be
    for (EntryPlan& p : plans) p.compressedSize = StoredDeflateSize(p.size);
    boundFits_ = LimitViolation(plans).empty();

    states_.resize(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) states_[i].name = names[i];

    unsigned threads = options_.threads != 0 ? options_.threads : std::max(1u, std::thread::hardware_concurrency());
    maxInFlight_ = 3 * threads;
    Pool pool(threads);
    pool_ = &pool;
    trial_ = NewCompressor(1);
    for (std::size_t i = 0; i < entries_.size(); ++i) ReadEntry(i);
    while (!inFlight_.empty()) TakeOldest();

    const Bytes cd = CentralDirectory(states_, position_);
    CheckRoom(cd.size());
    Emit(cd);
    Commit(cd);
    return position_;
  }

 private:
  void CheckStop() const {
    if (options_.stop.stop_requested()) throw ZipStoppedError();
  }

  // Fails once the archive would reach 4 GiB; only needed when the stored form might not fit.
  void CheckRoom(std::uint64_t more) const {
    if (boundFits_) return;
    if (position_ + more > kMaxArchiveSize) {
      throw ZipLimitError("the archive would pass 4 GiB; a ZIP archive must stay below 4 GiB");
    }
  }

  void ReadEntry(std::size_t index) {
    CheckStop();
    const StreamEntry& entry = entries_[index];
    EntryState& state = states_[index];
    state.when = ToDosDateTime(options_.clock ? options_.clock() : std::time(nullptr));  // the entry's start
    state.size = entry.size;
    std::unique_ptr<EntrySource> source = entry.open();

    std::uint64_t left = entry.size;
    Coding coding = entry.size <= kPiece ? Coding::Whole : Coding::Piece;
    bool first = true;
    Bytes tail;  // the previous piece's last 32 KiB
    do {
      CheckStop();
      auto job = std::make_shared<Job>();
      job->entry = index;
      job->first = first;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
      job->in.resize(want);
      const std::size_t got = ReadFull(*source, job->in.data(), want);
      if (got < want) throw ChangedSize(entry, entry.size - left + got);
      left -= got;
      job->last = left == 0;
      if (first && (entry.compressed || (entry.size > kTrial && Incompressible(job->in)))) coding = Coding::Stored;
      job->coding = coding;
      if (coding == Coding::Piece && !first) job->dictionary = std::move(tail);
      if (coding == Coding::Piece && !job->last) {
        tail.assign(job->in.end() - static_cast<std::ptrdiff_t>(std::min(kDictionary, job->in.size())), job->in.end());
      }
      first = false;
      while (inFlight_.size() >= maxInFlight_) TakeOldest();
      inFlight_.push_back(job);
      pool_->Submit(std::move(job));
    } while (left > 0);
    std::uint8_t extra;
    if (source->Read(&extra, 1) != 0) throw ChangedSize(entry, entry.size + 1);
  }

  static ZipSourceError ChangedSize(const StreamEntry& entry, std::uint64_t seen) {
    return ZipSourceError("the content of entry \"" + entry.name + "\" changed while it was being read: " +
                          std::to_string(entry.size) + " bytes were expected, " +
                          (seen > entry.size ? "more" : std::to_string(seen)) + " were found");
  }

  // A trial of the entry's first bytes at the fastest level.
  bool Incompressible(const Bytes& piece) {
    const std::size_t n = std::min(piece.size(), kTrial);
    std::uint8_t out[kTrial];
    const std::size_t limit = n - n * kMinSavingPercent / 100;
    return libdeflate_deflate_compress(trial_.get(), piece.data(), n, out, limit) == 0;
  }

  void TakeOldest() {
    std::shared_ptr<Job> job = std::move(inFlight_.front());
    inFlight_.pop_front();
    pool_->Wait(*job);
    if (job->error) std::rethrow_exception(job->error);
    CheckStop();
    EntryState& e = states_[job->entry];
    const std::size_t headerSize = kLocalHeaderSize + e.name.size();
    if (job->first) {
      e.offset = position_;
      e.crc = job->crc;
      e.compressedSize = job->out.size();
    } else {
      e.crc = static_cast<std::uint32_t>(crc32_combine(e.crc, job->crc, static_cast<z_off_t>(job->in.size())));
      e.compressedSize += job->out.size();
    }
    CheckRoom((job->first ? headerSize : 0) + job->out.size());
    if (job->first && job->last) {
      // One piece: the header is final at once and the bytes are all here.
      Bytes bytes(headerSize);
      LocalHeader(e, bytes.data());
      std::copy(e.name.begin(), e.name.end(), bytes.begin() + kLocalHeaderSize);
      bytes.insert(bytes.end(), job->out.begin(), job->out.end());
      Emit(bytes);
      Commit(bytes);
      return;
    }
    if (job->first) {
      Bytes header(headerSize);  // its CRC and sizes follow when the last piece is in
      std::copy(e.name.begin(), e.name.end(), header.begin() + kLocalHeaderSize);
      Emit(header);
    }
    Emit(job->out);
    if (job->last) {
      std::uint8_t h[kLocalHeaderSize];
      LocalHeader(e, h);
      output_.Write(e.offset, h);
      CommitFromOutput(position_);
    }
  }

  void Emit(std::span<const std::uint8_t> bytes) {
    output_.Write(position_, bytes);
    position_ += bytes.size();
    if (options_.progress) options_.progress->AddWritten(bytes.size());
  }

  void Commit(std::span<const std::uint8_t> bytes) {
    if (options_.finalBytes) options_.finalBytes(bytes);
    committed_ += bytes.size();
  }

  // The bytes up to `end`, read back now that their header is final.
  void CommitFromOutput(std::uint64_t end) {
    if (!options_.finalBytes) {
      committed_ = end;
      return;
    }
    Bytes buffer(std::min<std::uint64_t>(end - committed_, kPiece));
    while (committed_ < end) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - committed_, buffer.size()));
      output_.ReadBack(committed_, {buffer.data(), n});
      options_.finalBytes({buffer.data(), n});
      committed_ += n;
    }
  }

  std::span<const StreamEntry> entries_;
  ArchiveOutput& output_;
  const StreamOptions& options_;
  std::vector<EntryState> states_;
  bool boundFits_ = true;
  Pool* pool_ = nullptr;
  Compressor trial_;
  std::deque<std::shared_ptr<Job>> inFlight_;
  std::size_t maxInFlight_ = 0;
  std::uint64_t position_ = 0;   // bytes written
  std::uint64_t committed_ = 0;  // bytes given to finalBytes
};

class SpanSource final : public EntrySource {
 public:
  explicit SpanSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t n) override {
    n = std::min(n, bytes_.size());
    std::copy_n(bytes_.data(), n, buffer);
    bytes_ = bytes_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

std::vector<StreamEntry> EntriesOf(const EntryMap& files) {
  std::vector<StreamEntry> entries;
  entries.reserve(files.Count());
  for (const auto& [name, content] : files) entries.push_back(StreamEntry::FromBytes(name, content));
  return entries;
}

}  // namespace

StreamEntry StreamEntry::FromBytes(std::string name, std::span<const std::uint8_t> bytes) {
  return {std::move(name), bytes.size(), [bytes] { return std::make_unique<SpanSource>(bytes); }, false};
}

void BytesOutput::Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const auto at = static_cast<std::size_t>(offset);
  if (bytes_.size() < at + bytes.size()) bytes_.resize(at + bytes.size());
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
}

void BytesOutput::ReadBack(std::uint64_t offset, std::span<std::uint8_t> into) {
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
}

std::uint64_t StoredDeflateSize(std::uint64_t size) {
  return size + 5 * std::max<std::uint64_t>(1, (size + kStoredBlock - 1) / kStoredBlock);
}

std::uint64_t StreamedArchiveSizeBound(std::span<const StreamEntry> entries) {
  std::vector<EntryPlan> plans;
  plans.reserve(entries.size());
  for (const StreamEntry& e : entries) plans.push_back({e.name, EncodeName(e.name).size(), e.size, StoredDeflateSize(e.size)});
  return ArchiveSize(plans);
}

std::uint64_t WriteZipStream(std::span<const StreamEntry> entries, ArchiveOutput& output,
                             const StreamOptions& options) {
  return Writer(entries, output, options).Run();
}

Bytes CompressionUtils::CreateZip(const EntryMap& files) {
  const std::vector<StreamEntry> entries = EntriesOf(files);
  Bytes out;
  BytesOutput output(out);
  WriteZipStream(entries, output);
  return out;
}

void CompressionUtils::CreateZip(const EntryMap& files, std::ostream& stream) {
  // The headers are completed after their data, so the archive is made first: its entries
  // are in memory already.
  const Bytes bytes = CreateZip(files);
  try {
    stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    stream.flush();
  } catch (const std::ios_base::failure& e) {
    throw ZipIoError(std::string("writing the archive to the stream failed: ") + e.what());
  }
  if (!stream) throw ZipIoError("writing the archive to the stream failed");
}

}  // namespace Kel::Bidhaven::Compression
