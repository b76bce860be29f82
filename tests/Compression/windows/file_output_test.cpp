// The streaming writer's archive file on Windows: positional writes and read-back on the file
// behind a C runtime descriptor.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Compression/CompressionUtils.h"
#include "Compression/ZipStream.h"
#include "test_support.h"
#include "zip_test_util.h"

using namespace Kel::Bidhaven::Compression;
using namespace ziptest;
using ::testing::HasSubstr;

namespace {

// _O_BINARY matters because in text mode the runtime would turn each 0A byte of the archive into
// 0D 0A. Returns -1 on failure, which the callers check.
int OpenFile(const std::filesystem::path& p, int flags) {
  return _wopen(p.c_str(), flags | _O_BINARY, _S_IREAD | _S_IWRITE);
}

}  // namespace

// Several threads write pieces out of order; the file holds exactly the bytes the in-memory
// output gets, and they read back as the entries.
TEST(FileOutputOnWindows, HoldsTheArchiveTheMemoryOutputHolds) {
  Bytes big(3 * 1024 * 1024 + 17);
  // i * 7 alone would repeat every 251 bytes. Adding i / 4096 shifts the pattern from block to
  // block (byte 4096 is 59 instead of 58), so a misplaced piece is likely to show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 7 + i / 4096) % 251);
  const Bytes small = ToBytes("small entry");
  const std::vector<StreamEntry> entries{StreamEntry::FromBytes("big.bin", big),
                                         StreamEntry::FromBytes("dir/small.txt", small)};
  StreamOptions options;
  options.threads = 4;
  // A fixed clock gives both archives the same time stamps. Without it the two runs could fall
  // into different two-second steps and the byte comparison would fail.
  options.clock = [] { return std::time_t{1709647629}; };

  Bytes inMemory;
  BytesOutput memory(inMemory);
  WriteZipStream(entries, memory, options);

  const auto path = testsupport::freshDir("fo") / "archive.zip";
  // Opened for reading too, because ReadBack uses the same descriptor as the writes.
  const int fd = OpenFile(path, _O_RDWR | _O_CREAT | _O_TRUNC);
  ASSERT_GE(fd, 0);
  FileOutput file(fd, "test archive");
  const std::uint64_t size = WriteZipStream(entries, file, options);
  Bytes readBack(static_cast<std::size_t>(size));
  file.ReadBack(0, readBack);
  // The test opened the descriptor and closes it itself, before the file is read again by its
  // path.
  _close(fd);

  EXPECT_EQ(size, inMemory.size());
  EXPECT_TRUE(readBack == inMemory);
  EXPECT_TRUE(testsupport::readFile(path) == std::string(inMemory.begin(), inMemory.end()));
  const EntryMap back = CompressionUtils::ExtractZip(readBack);
  ASSERT_EQ(back.Count(), 2u);
  EXPECT_TRUE(back.begin()->second == big);
}

// The file has 10 bytes and 20 are requested, so ReadBack must report the shortfall instead of
// returning a partly filled buffer. The same read-only descriptor then makes Write fail.
TEST(FileOutputOnWindows, FailuresNameTheArchive) {
  const auto path = testsupport::freshDir("fo") / "short.zip";
  testsupport::writeFile(path, "0123456789");
  const int fd = OpenFile(path, _O_RDONLY);
  ASSERT_GE(fd, 0);
  FileOutput output(fd, "the short archive");
  Bytes into(20);
  try {
    output.ReadBack(0, into);
    ADD_FAILURE() << "reading past the end succeeded";
  } catch (const ZipIoError& e) {
    EXPECT_THAT(e.what(), HasSubstr("the short archive"));
    EXPECT_THAT(e.what(), HasSubstr("shorter than written"));
  }
  const Bytes bytes = ToBytes("x");
  try {
    output.Write(0, bytes);
    ADD_FAILURE() << "writing to a read-only file succeeded";
  } catch (const ZipIoError& e) {
    EXPECT_THAT(e.what(), HasSubstr("could not be written to the short archive"));
  }
  _close(fd);
}
