// Shared helpers of the ZIP tests: sample contents, raw record access, streams without seek.
#pragma once

#include <cstdint>
#include <filesystem>
#include <streambuf>
#include <string>
#include <vector>

#include "Compression/CompressionUtils.h"

namespace ziptest {

using Kel::Bidhaven::Compression::Bytes;
using Kel::Bidhaven::Compression::EntryMap;

// Incompressible bytes (like a scanned image), the same for the same seed.
Bytes RandomBytes(std::size_t n, std::uint32_t seed);
// Compressible text (like a document), n bytes.
Bytes TextBytes(std::size_t n, std::uint32_t seed = 1);

std::filesystem::path Save(const Bytes& bytes, const std::string& fileName);
Bytes Load(const std::filesystem::path& p);

// Single-quoted for the shell.
std::string Quote(const std::filesystem::path& p);

std::uint16_t Get16(const Bytes& b, std::size_t at);
std::uint32_t Get32(const Bytes& b, std::size_t at);
void Put16(Bytes& b, std::size_t at, std::uint16_t v);
void Put32(Bytes& b, std::size_t at, std::uint32_t v);

// The fields of one entry as its local header and its central directory header state them.
struct RawEntry {
  std::size_t localOffset = 0;
  std::uint16_t versionNeeded = 0, flags = 0, method = 0, time = 0, date = 0;
  std::uint32_t crc = 0, compressedSize = 0, size = 0;
  std::string name;  // raw bytes
  std::uint16_t extraSize = 0;
  // From the central directory header of the same entry.
  std::uint16_t madeBy = 0, cdVersionNeeded = 0, cdFlags = 0, cdMethod = 0, cdTime = 0, cdDate = 0;
  std::uint32_t cdCrc = 0, cdCompressedSize = 0, cdSize = 0, cdOffset = 0;
  std::string cdName;
  std::uint16_t cdExtraSize = 0, cdCommentSize = 0, diskNumber = 0, internalAttributes = 0;
  std::uint32_t externalAttributes = 0;
};

struct RawArchive {
  std::vector<RawEntry> entries;  // in local header order, paired with the central directory in its order
  std::uint16_t endEntries = 0, commentSize = 0;
  std::uint32_t cdSize = 0, cdOffset = 0;
};

// Walks an archive as CreateZip writes it (no data descriptors, no extra fields expected).
RawArchive Parse(const Bytes& zip);

// A stream buffer that cannot seek, like a pipe or a socket.
class OneWayBuf : public std::streambuf {
 public:
  OneWayBuf() = default;
  explicit OneWayBuf(const Bytes& input);
  const std::string& Written() const { return written_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  std::string input_;
  std::string written_;
};

}  // namespace ziptest
