// Streamed archives: the same format as CreateZip (CompressionUtils.h), written entry by entry
// from sources read in bounded pieces, compressed on every core, to an output that can be
// written at an offset and read back. Memory stays bounded by the pieces in flight (a few per
// thread, about 1 MiB each), whatever the entries' sizes.
//
// Deflate: an entry up to 1 MiB is compressed in one piece (the bytes CreateZip always wrote);
// a larger one in 1 MiB pieces, each carrying the previous piece's last 32 KiB as dictionary
// and ending on a byte boundary, so the pieces join into one Deflate stream that is compressed
// in parallel. An entry above 64 KiB whose first 64 KiB hardly compress is written as stored
// Deflate blocks (still method 8): a copy, not a compression. No piece is ever written larger
// than its stored form, so an entry never takes more than StoredDeflateSize(size) bytes.
//
// Limits: entry count, names and entry sizes are checked before anything is written; the 4 GiB
// archive limit too when even the stored form fits, otherwise as bytes are written (data that
// compresses well may still fit). A source that gives more or fewer bytes than the entry's size
// fails with ZipSourceError naming the entry. Output failures (the disk full) are ZipIoError.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Compression/EntryMap.h"
#include "Compression/ZipErrors.h"

namespace Kel::Bidhaven::Compression {

// Bytes moved so far by one package, readable from any thread at any time. The listener, when
// set, hears every change on the thread that made it (a worker, the writer or the uploader).
class TransferProgress {
 public:
  struct Counts {
    std::uint64_t read = 0;     // attachment bytes read (counted by whoever reads them)
    std::uint64_t written = 0;  // archive bytes written (counted by WriteZipStream)
    std::uint64_t sent = 0;     // request body bytes handed to the connection (the last hop)
  };
  using Listener = std::function<void(const Counts&)>;

  explicit TransferProgress(Listener listener = {}) : listener_(std::move(listener)) {}
  void AddRead(std::uint64_t n) { Changed(read_ += n, &Counts::read); }
  void AddWritten(std::uint64_t n) { Changed(written_ += n, &Counts::written); }
  void SetSent(std::uint64_t n) { Changed(sent_ = n, &Counts::sent); }
  Counts Now() const { return {read_.load(), written_.load(), sent_.load()}; }

 private:
  void Changed(std::uint64_t, std::uint64_t Counts::*) {
    if (listener_) listener_(Now());
  }
  std::atomic<std::uint64_t> read_{0}, written_{0}, sent_{0};
  Listener listener_;
};

// Where an entry's bytes come from, read front to back.
class EntrySource {
 public:
  virtual ~EntrySource() = default;
  // Up to n bytes into buffer; 0 only at the end. Throws when the bytes cannot be read.
  virtual std::size_t Read(std::uint8_t* buffer, std::size_t n) = 0;
};

struct StreamEntry {
  std::string name;    // UTF-8, as the keys of EntryMap
  std::uint64_t size;  // what the source will give
  // Opened when the entry is reached, so that only one source is open at a time.
  std::function<std::unique_ptr<EntrySource>()> open;
  // Already compressed (an archive): stored Deflate blocks without a trial.
  bool compressed = false;

  static StreamEntry FromBytes(std::string name, std::span<const std::uint8_t> bytes);
};

// An archive's destination: bytes written at an offset, and read back once final.
class ArchiveOutput {
 public:
  virtual ~ArchiveOutput() = default;
  virtual void Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  virtual void ReadBack(std::uint64_t offset, std::span<std::uint8_t> into) = 0;
};

// A file open for reading and writing; `shownName` names it in messages.
class FileOutput final : public ArchiveOutput {
 public:
  FileOutput(int fd, std::string shownName) : fd_(fd), shown_(std::move(shownName)) {}
  void Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  void ReadBack(std::uint64_t offset, std::span<std::uint8_t> into) override;

 private:
  int fd_;
  std::string shown_;
};

class BytesOutput final : public ArchiveOutput {
 public:
  explicit BytesOutput(Bytes& bytes) : bytes_(bytes) {}
  void Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  void ReadBack(std::uint64_t offset, std::span<std::uint8_t> into) override;

 private:
  Bytes& bytes_;
};

struct StreamOptions {
  unsigned threads = 0;  // compressing threads; 0: one per core
  // Hears every byte of the archive once, in order, as soon as it is final (for digests).
  std::function<void(std::span<const std::uint8_t>)> finalBytes;
  // Stops the work between pieces with ZipStoppedError; the output is then incomplete.
  std::stop_token stop;
  TransferProgress* progress = nullptr;
  // The entries' time stamps; the current time when null.
  std::function<std::time_t()> clock;
};

// The bytes of an archive stopped by StreamOptions::stop.
class ZipStoppedError : public ZipError {
 public:
  ZipStoppedError() : ZipError("the archive was stopped before it was complete") {}
};

// Writes the archive from offset 0 and returns its size.
std::uint64_t WriteZipStream(std::span<const StreamEntry> entries, ArchiveOutput& output,
                             const StreamOptions& options = {});

// Reads an archive front to back as its bytes are fed in, holding only the central directory
// (at most 64 MiB): the local headers in order, each entry's data inflated piece by piece
// (checked against its CRC-32 and sizes) or skipped, then the central directory and end
// record, which must list exactly the entries read, with the same names, methods, CRCs, sizes
// and offsets. Meant for archives this library wrote: data descriptors, ZIP64 and encryption
// are ZipFormatError, as is anything damaged or missing.
class ZipWalker {
 public:
  using Sink = std::function<void(std::span<const std::uint8_t>)>;
  struct Options {
    // Inflate and check every entry's data; false checks the structure only.
    bool inflate = true;
    // Where an entry's bytes go (null: checked and dropped), asked when its header is read.
    std::function<Sink(const std::string& name, std::uint64_t size)> sinkFor;
  };

  explicit ZipWalker(Options options);
  ~ZipWalker();
  void Feed(std::span<const std::uint8_t> bytes);
  // The input has ended: checks the directory. Returns the entry names in archive order.
  std::vector<std::string> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The most bytes Deflate data of `size` bytes takes here: the data in stored blocks.
std::uint64_t StoredDeflateSize(std::uint64_t size);
// The most bytes WriteZipStream writes for these entries.
std::uint64_t StreamedArchiveSizeBound(std::span<const StreamEntry> entries);

}  // namespace Kel::Bidhaven::Compression
