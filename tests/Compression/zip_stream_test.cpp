// The streaming writer and walker (ZipStream.h): the bytes the former in-memory writer made, the
// same archive whatever the number of threads, pieces joined into one Deflate stream, stored
// blocks for incompressible data, failures of the source, the output and the limits.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stop_token>

#include "Compression/CompressionUtils.h"
#include "Compression/ZipFormat.h"
#include "Compression/ZipStream.h"
#include "test_support.h"
#include "zip_test_util.h"

using namespace Kel::Bidhaven::Compression;
using namespace ziptest;
using ::testing::HasSubstr;

namespace {

// A fixed time, because the time stamps are part of the bytes being compared.
constexpr std::time_t kClock = 1'700'000'000;

// A small inner package as the in-memory writer (libdeflate, level 6, whole entries) wrote it
// before the streaming writer replaced it; its time stamps are set to kClock's below.
const char* kFormerWriterBytes =
    "504b03041400000008003399905d784ebea1110000000c0000000a00000046494c45372e68746d6c010c00f3ff3c703e"
    "4f666665723c2f703e504b03041400000008003399905d3bdd8f8a140000000f0000000900000046494c45372e786d6c"
    "010f00f0ff3c6f666665722069643d2237222f3e504b03041400000008003399905d755aab150d000000080000000a00"
    "000046494c45372e6a736f6e010800f7ff7b224964223a377d504b03041400000008003399905d9a3596a981020000d6"
    "0b00000a0000007072696365732e6373764dd63b7264410844517f56a1154c00051484d6234386c6ead9bf8c4e5ee21e"
    "ab32fa73f97e7dfd7ce8e7ff7fdfafcf73ff86fcf97e7dfd7cd85bae3f72dea2aa0f39c8eba100553c946f32b3872e28"
    "faa102753ed478d5390fa9cc4b8586d7bb5c9ac1dc6907564ac384d0a2052c8296b0361a56a435ad609934ecb8c21d26"
    "30179ac2eefa18b0a3d46907164a7358150d3bda8296b034da8575d3b0e324696670c5c10a55a129cc2fcd60b5be4e58"
    "61a6348745d102d641c38a738c76e7c54dc30a97a435ccb9c3055642c38ed04b335838edc07afd2eb023ad6801cba061"
    "c715a35dd8695ac16ed2b0a3943b4260213485d5a561479bd30e2c95e6b05e3f70ec38419a1946c20a95a615cc93d6b0"
    "e28ac40a33a1292c2ecd60ed34ac3847690ecba26185cbfa9f4a981bedc26ed3b02334690d0beeb8026ba16147daa519"
    "2c9d861d5794e6b053b480dda06147e9fac3bd306f5ac12a69d8d1c61d25b0149ac2fad2b0e33869662869a221459b6a"
    "78d01256469b6ee8eac6842392d6b0e68a9e721ca14df7f2d2a61ce2b429872bcd61b768530e0dda94238c7661d5b429"
    "87ad00362c7701271d220ba71d2be12a13f1557195a9c7eab8cae463955c2580abe52a139055739529c8eab94a0157d1"
    "559ea6d3f419b46c2ab29b3e51d71df5a9baeeaa4fd66d677dba6ebbeb1376db619fb29f5d767d92980ba726b2064ddc"
    "dd65e15c29775f291314f5855394d08573a8542d9ca6582c4c60dac2b955ba174e564e2e9cccdfb568425f2a0ba72c7e"
    "17cec152fbf09ab6982e9cb8442d9c9ba563e1e4de963d83964d6024174e617ced99e06bc9c2698cde851399f08573bb"
    "f4be247d5e590ba796190b2734620ba734a717ce017373e1b446d7a2497fbcd3ff0b504b03041400000008003399905d"
    "00000000050000000000000009000000656d7074792e747874010000ffff504b010214001400000008003399905d784e"
    "bea1110000000c0000000a000000000000000000000000000000000046494c45372e68746d6c504b0102140014000000"
    "08003399905d3bdd8f8a140000000f00000009000000000000000000000000003900000046494c45372e786d6c504b01"
    "0214001400000008003399905d755aab150d000000080000000a000000000000000000000000007400000046494c4537"
    "2e6a736f6e504b010214001400000008003399905d9a3596a981020000d60b00000a00000000000000000000000000a9"
    "0000007072696365732e637376504b010214001400000008003399905d00000000050000000000000009000000000000"
    "0000000000000052030000656d7074792e747874504b05060000000005000500160100007e0300000000";

// Two digits make one byte, so "504b" gives 0x50, 0x4b. A single digit left at the end is ignored.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Each stamp is stored twice, at offsets 10 and 12 of the local header and at 12 and 14 of the
// central directory entry, and both copies must change for a byte comparison to hold. The CRC
// covers only the content, so it stays valid.
Bytes WithTime(Bytes zip, detail::DosDateTime when) {
  const RawArchive raw = Parse(zip);
  std::size_t cd = raw.cdOffset;
  for (const RawEntry& e : raw.entries) {
    Put16(zip, e.localOffset + 10, when.time);
    Put16(zip, e.localOffset + 12, when.date);
    Put16(zip, cd + 12, when.time);
    Put16(zip, cd + 14, when.date);
    // A directory entry is 46 fixed bytes followed by its name, extra field and comment; leaving
    // one out would put the next stamps in the wrong place.
    cd += 46 + e.cdName.size() + e.cdExtraSize + e.cdCommentSize;
  }
  return zip;
}

// unzip reads it and finds every CRC right.
void ToolCheck(const Bytes& zip) {
  const auto path = Save(zip, "stream.zip");
  const auto t = testsupport::run("unzip -tqq " + Quote(path));
  EXPECT_EQ(t.status, 0) << t.output;
}

struct Named {
  std::string name;
  Bytes content;
};

std::vector<StreamEntry> EntriesOf(const std::vector<Named>& files) {
  std::vector<StreamEntry> entries;
  for (const Named& f : files) entries.push_back(StreamEntry::FromBytes(f.name, f.content));
  return entries;
}

// An unlinked temporary file as the archive's output.
struct TempFile {
  // O_TMPFILE takes a folder, not a file name, and creates a file without a name, so closing the
  // descriptor also frees its space. The struct owns the descriptor and must not be copied, or it
  // would be closed twice.
  int fd = ::open(testsupport::freshDir("zs").c_str(), O_TMPFILE | O_RDWR, 0600);
  ~TempFile() { ::close(fd); }
  // Seeking to the end gives the size but also moves the file position, so call this once writing
  // is done. pread reads from offset 0 whatever the position is.
  Bytes Content() const {
    Bytes out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
    EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }
};

// Writes the entries to a temporary file and returns what the file holds, after checking that
// WriteZipStream reported the same size. Errors from the writer pass through to the caller, and
// TempFile still closes the descriptor.
Bytes WriteToFile(const std::vector<StreamEntry>& entries, StreamOptions options = {}) {
  TempFile file;
  EXPECT_GE(file.fd, 0) << std::strerror(errno);
  FileOutput output(file.fd, "test archive");
  // Without a fixed clock, two runs could differ in their time stamps; a clock set by the caller
  // is kept.
  if (!options.clock) options.clock = [] { return kClock; };
  const std::uint64_t size = WriteZipStream(entries, output, options);
  Bytes bytes = file.Content();
  EXPECT_EQ(size, bytes.size());
  return bytes;
}

TEST(ZipStream, WritesTheBytesOfTheFormerInMemoryWriter) {
  std::string csv;
  // Repetitive lines with changing numbers, such as "item 1;unit;37.50" and "item 28;unit;36.50"
  // (28 * 37 = 1036). The text must stay exactly like this, because the expected bytes hold its
  // compressed form.
  for (int i = 1; i <= 150; ++i) csv += "item " + std::to_string(i) + ";unit;" + std::to_string(i * 37 % 1000) + ".50\n";
  const std::vector<Named> files = {{"FILE7.html", ToBytes("<p>Offer</p>")},
                                    {"FILE7.xml", ToBytes("<offer id=\"7\"/>")},
                                    {"FILE7.json", ToBytes("{\"Id\":7}")},
                                    {"prices.csv", ToBytes(csv)},
                                    {"empty.txt", {}}};
  // The recorded bytes get the stamp of the same clock that WriteToFile hands to the writer, so
  // the comparison covers everything else.
  const Bytes expected = WithTime(FromHex(kFormerWriterBytes), detail::ToDosDateTime(kClock));
  for (unsigned threads : {1u, 2u, 5u}) {
    StreamOptions options;
    options.threads = threads;
    EXPECT_EQ(WriteToFile(EntriesOf(files), options), expected) << threads << " threads";
  }
}

// Large entries are cut into pieces; the pieces' streams must join into one valid stream, in
// order, with the right CRC, and the bytes must not depend on how many threads did the work.
struct LargeCase {
  const char* name;
  std::function<Bytes()> make;  // made when the test runs, not when tests are listed
  // Stored means that the whole entry falls back to stored blocks; an entry where only some pieces
  // do counts as Compressed, with a looser maxRatio.
  enum { Compressed, Stored } expect;
  double maxRatio = 0.5;  // compressed size / size, when compressed
};

class LargeEntry : public ::testing::TestWithParam<LargeCase> {};

TEST_P(LargeEntry, RoundTripsAndDoesNotDependOnThreads) {
  const LargeCase& c = GetParam();
  const Bytes content = c.make();
  // The small neighbours put the large entry at an offset other than 0 and make the tail's offset
  // depend on its compressed size, so a wrong size or order would also upset the entry after it.
  const std::vector<Named> files = {{"head.txt", TextBytes(1000)}, {"big", content}, {"tail.txt", TextBytes(500, 7)}};
  StreamOptions one;
  one.threads = 1;
  const Bytes single = WriteToFile(EntriesOf(files), one);
  StreamOptions three;
  three.threads = 3;
  EXPECT_EQ(WriteToFile(EntriesOf(files), three), single);

  const EntryMap back = CompressionUtils::ExtractZip(single);  // inflates and checks CRC and sizes
  ASSERT_EQ(back.Count(), 3u);
  EXPECT_TRUE(back.At("big") == content);
  const RawArchive raw = Parse(single);
  const RawEntry& big = raw.entries[1];
  // Incompressible entries are method 8 as well: their stored blocks are part of a Deflate stream,
  // which is not the same as the ZIP method 0.
  EXPECT_EQ(big.method, 8);
  if (c.expect == LargeCase::Stored) {
    EXPECT_EQ(big.compressedSize, StoredDeflateSize(content.size()));
  } else {
    EXPECT_LT(big.compressedSize, content.size() * c.maxRatio);
  }
  // Applies to compressed entries too: compression may never cost more than plain stored blocks
  // would.
  EXPECT_LE(big.compressedSize, StoredDeflateSize(content.size()));
  ToolCheck(single);
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A stored Deflate block holds at most 0xFFFF bytes, so a piece is 16 full blocks, or 1,048,560
// bytes.
constexpr std::size_t kPiece = 16 * 0xFFFF;

// The sizes sit around piece borders: a short last piece, no remainder at all, and less than one
// piece. 100,000 random bytes still need two stored blocks, 65,535 + 34,465. In TextThenRandom two
// thirds of the content cannot shrink, which alone makes a ratio of about 0.67, so the limit of
// 0.85 leaves the text piece roughly 0.55 of its own size.
INSTANTIATE_TEST_SUITE_P(
    ZipStream, LargeEntry,
    ::testing::Values(LargeCase{"TextOfManyPieces", [] { return TextBytes(3 * kPiece + 12345); }, LargeCase::Compressed},
                      LargeCase{"TextOfExactlyTwoPieces", [] { return TextBytes(2 * kPiece, 3); }, LargeCase::Compressed},
                      LargeCase{"RandomOfManyPieces", [] { return RandomBytes(2 * kPiece + 777, 5); }, LargeCase::Stored},
                      LargeCase{"RandomOfOnePieceAfterTheTrial", [] { return RandomBytes(100'000, 6); },
                                LargeCase::Stored},
                      // The trial sees text: the random rest is compressed piece by piece and
                      // each piece falls back to stored blocks on its own.
                      LargeCase{"TextThenRandom", [] { return Concat(TextBytes(kPiece), RandomBytes(2 * kPiece, 8)); },
                                LargeCase::Compressed, 0.85}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZipStream, FinalBytesSeeTheArchiveOnceInOrder) {
  const std::vector<Named> files = {{"a", TextBytes(3 * kPiece)}, {"b", ToBytes("small")}, {"c", RandomBytes(kPiece + 1, 2)}};
  Bytes seen;
  TransferProgress progress;
  StreamOptions options;
  // Appends without a lock, so the test relies on these calls never overlapping, even when several
  // threads compress. A repeated, missing or misplaced block would make seen differ from the file.
  options.finalBytes = [&](std::span<const std::uint8_t> b) { seen.insert(seen.end(), b.begin(), b.end()); };
  options.progress = &progress;
  const Bytes archive = WriteToFile(EntriesOf(files), options);
  EXPECT_TRUE(seen == archive);
  EXPECT_EQ(progress.Now().written, archive.size());
}

// A source that gives other bytes than its entry declares: a file that changed while read.
class ChangingSource : public EntrySource {
 public:
  explicit ChangingSource(std::size_t actual) : left_(actual) {}
  // Hands out at most n bytes until the given total is used up, then returns 0 for the end. With a
  // total of 40 and a request for 100, the first call gives 40 and the next 0.
  std::size_t Read(std::uint8_t* buffer, std::size_t n) override {
    n = std::min(n, left_);
    std::memset(buffer, 'x', n);
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_;
};

TEST(ZipStream, ASourceThatChangesSizeFailsNamingTheEntry) {
  // The cases are a source that ends early, one that has a single byte too many, one that ends
  // exactly on a piece border (2 * 1,048,560 = 2,097,120), and one declared empty that has
  // content. The last shows that a declared size of 0 does not excuse the writer from looking at
  // the source.
  struct Case {
    std::uint64_t declared;
    std::size_t actual;
    const char* message;
  };
  for (const Case& c : {Case{100, 40, "100 bytes were expected, 40 were found"},
                        Case{100, 101, "100 bytes were expected, more were found"},
                        Case{3 * kPiece, 2 * kPiece, "were expected, 2097120 were found"},
                        Case{0, 1, "0 bytes were expected, more were found"}}) {
    // The opener captures c by reference, which is fine because the write ends within this pass of
    // the loop.
    std::vector<StreamEntry> entries = {
        {"grows.pdf", c.declared, [&] { return std::make_unique<ChangingSource>(c.actual); }, false}};
    try {
      WriteToFile(entries);
      ADD_FAILURE() << "no failure for " << c.actual << " bytes";
    } catch (const ZipSourceError& e) {
      EXPECT_THAT(e.what(), HasSubstr("entry \"grows.pdf\" changed while it was being read"));
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST(ZipStream, StopsBetweenPieces) {
  std::stop_source stop;
  // Atomic, so the count stays right even if sources are opened on different threads.
  std::atomic<int> opened{0};
  const Bytes text = TextBytes(4 * kPiece);
  std::vector<StreamEntry> entries;
  for (const char* name : {"a", "b", "c"}) {
    entries.push_back({name, text.size(), [&] {
                         // The stop is requested while the second source is being opened,
                         // whichever entry that is. Pieces of it are still unread then, so the
                         // writer has to notice the request before it gets to the third.
                         if (++opened == 2) stop.request_stop();
                         return std::make_unique<ChangingSource>(text.size());
                       },
                       false});
  }
  StreamOptions options;
  options.stop = stop.get_token();
  EXPECT_THROW(WriteToFile(entries, options), ZipStoppedError);
  // Two, not three: after the stop no further source may be opened.
  EXPECT_EQ(opened.load(), 2);
}

TEST(ZipStream, AFullDiskIsAClearFailure) {
  // On Linux this device opens normally but fails each write with ENOSPC, which gives a full disk
  // without filling one.
  const int fd = ::open("/dev/full", O_RDWR);
  ASSERT_GE(fd, 0);
  FileOutput output(fd, "/dev/full");
  const Bytes text = TextBytes(2 * kPiece);
  const std::vector<StreamEntry> entries = {StreamEntry::FromBytes("a", text)};
  try {
    WriteZipStream(entries, output);
    ADD_FAILURE() << "no failure";
  } catch (const ZipIoError& e) {
    EXPECT_THAT(e.what(), HasSubstr("the disk is full"));
    EXPECT_THAT(e.what(), HasSubstr("/dev/full"));
  }
  ::close(fd);
}

// Limits that the sizes alone break fail before any source is opened or a byte written.
TEST(ZipStream, LimitsFailBeforeAnythingIsOpenedOrWritten) {
  // Returns a working source after recording the failure, so a writer that does open it carries on
  // and the test can still report the rest. The return type is spelled out because the lambda must
  // yield the base class pointer.
  const auto neverOpened = []() -> std::unique_ptr<EntrySource> {
    ADD_FAILURE() << "a source was opened";
    return std::make_unique<ChangingSource>(0);
  };
  std::vector<StreamEntry> many;
  // One more than 65,535, the largest count that the 16-bit field of the end record can hold.
  for (int i = 0; i < 65536; ++i) many.push_back({"f" + std::to_string(i), 0, neverOpened, false});
  // 0x100000000 is 4,294,967,296, one more than a 32-bit size field can hold. The valid entry
  // comes first, so a writer that checked each entry only on reaching it would open "small" and
  // fail the test.
  const std::vector<StreamEntry> huge = {{"small", 10, neverOpened, false}, {"huge.iso", 0x100000000ull, neverOpened, false}};
  struct Case {
    // A reference, so the 65,536 entries are not copied; both vectors outlive the loop.
    const std::vector<StreamEntry>& entries;
    const char* message;
  };
  for (const Case& c : {Case{many, "too many entries: 65536"}, Case{huge, "entry \"huge.iso\" is 4294967296 bytes"}}) {
    Bytes out;
    BytesOutput output(out);
    try {
      WriteZipStream(c.entries, output);
      ADD_FAILURE() << "no failure";
    } catch (const ZipLimitError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    // Not even the header of "small" may have been written.
    EXPECT_TRUE(out.empty());
  }
}

// The walker reads what the writer wrote, and refuses what is damaged.
TEST(ZipWalker, ReadsEveryEntryAndChecksTheDirectory) {
  const std::vector<Named> files = {{"a.txt", TextBytes(2 * kPiece + 3)}, {"b.bin", RandomBytes(70'000, 4)}, {"e", {}}};
  const Bytes archive = WriteToFile(EntriesOf(files));
  // Feeding single bytes splits every header and field at each possible point, 4093 puts the
  // splits at uneven places, and the last value passes the archive in one call. The result must
  // not depend on it.
  for (std::size_t feed : {std::size_t(1), std::size_t(4093), archive.size()}) {
    std::vector<Bytes> got(3);
    std::size_t index = 0;
    // Called as each entry begins, in archive order, so index picks the matching buffer. got has
    // its full size beforehand, because the sinks keep pointers to its elements.
    ZipWalker walker({true, [&](const std::string&, std::uint64_t) -> ZipWalker::Sink {
                        Bytes* into = &got[index++];
                        return [into](std::span<const std::uint8_t> b) { into->insert(into->end(), b.begin(), b.end()); };
                      }});
    for (std::size_t at = 0; at < archive.size(); at += feed) {
      // The last part is usually shorter than feed, hence the min.
      walker.Feed({archive.data() + at, std::min(feed, archive.size() - at)});
    }
    EXPECT_THAT(walker.Finish(), ::testing::ElementsAre("a.txt", "b.bin", "e")) << "fed by " << feed;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(got[i] == files[i].content) << files[i].name;
  }
}

TEST(ZipWalker, RefusesDamage) {
  const std::vector<Named> files = {{"a.txt", TextBytes(5000)}, {"b.txt", TextBytes(300, 2)}};
  const Bytes good = WriteToFile(EntriesOf(files));
  const RawArchive raw = Parse(good);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* message;
  };
  // Each case changes one place, using offsets taken from the intact archive. The data case hits
  // byte 40 of the compressed content, after 30 header bytes and the 5-character name. The
  // directory case points the first entry at 7 instead of 0. The count case raises only the total
  // at offset 10 from 2 to 3. The truncation keeps 40 bytes of the second record, which is 5 bytes
  // of its data.
  const std::vector<Case> cases = {
      {"data", [&](Bytes& z) { z[raw.entries[0].localOffset + 30 + 5 + 40] ^= 0x55; }, "\"a.txt\""},
      {"crc", [&](Bytes& z) { Put32(z, raw.entries[1].localOffset + 14, 1); }, "CRC-32"},
      {"directory offset", [&](Bytes& z) { Put32(z, raw.cdOffset + 42, 7); }, "disagrees with its local header"},
      {"end record count", [&](Bytes& z) { Put16(z, z.size() - 22 + 10, 3); }, "end of central directory record"},
      {"truncated", [&](Bytes& z) { z.resize(raw.entries[1].localOffset + 40); }, "ends inside the data"},
      {"trailing bytes", [&](Bytes& z) { z.push_back(0); }, "bytes follow the end"},
  };
  for (const Case& c : cases) {
    // A fresh copy each time, so damage does not add up and the offsets in raw stay right.
    Bytes z = good;
    c.damage(z);
    // No sink is given: the content goes nowhere, yet damaged data and a wrong CRC must still be
    // found.
    ZipWalker walker({true, {}});
    try {
      walker.Feed(z);
      // Needed for the truncated case, since Feed cannot know that no more bytes will come; only
      // Finish can tell that the archive ended too early.
      walker.Finish();
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const ZipFormatError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
    }
  }
}

}  // namespace
