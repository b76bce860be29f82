/*
 * Feeds ExtractZip with archives from three sources: external tools run in a temporary folder,
 * CreateZip output with header fields or data bytes changed at known offsets, and two archives
 * spliced by hand. Intact input must give the expected EntryMap, and broken input an error whose
 * text names the problem. Most damage goes through one parameterized test, which takes a fresh
 * archive, applies one change and tries both the byte and the stream overload. The offsets in
 * those changes rely on the layout CreateZip gives the two sample entries, so the samples and the
 * offsets must change together.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "Compression/CompressionUtils.h"
#include "test_support.h"
#include "zip_test_util.h"

using namespace Kel::Bidhaven::Compression;
using namespace ziptest;
using ::testing::HasSubstr;

namespace {

// Files that the other tools pack, and the contents they hold.
struct SampleFiles {
  // Declared first because the constructor body writes the contents below into this folder.
  std::filesystem::path dir = testsupport::freshDir("src");
  Bytes notes = TextBytes(20000, 11);
  Bytes scan = RandomBytes(50000, 12);
  Bytes terms = TextBytes(3000, 13);
  SampleFiles() {
    // Creates the parent folder first, since docs/terms.xml lies in a subfolder that does not
    // exist yet.
    const auto put = [&](const char* name, const Bytes& b) {
      std::filesystem::create_directories((dir / name).parent_path());
      testsupport::writeFile(dir / name, std::string(b.begin(), b.end()));
    };
    put("notes.txt", notes);
    put("scan.jpg", scan);
    put("empty.dat", {});
    put("docs/terms.xml", terms);
  }
};

// The archive comment follows the fixed 22 bytes of the end record, so a reader that looks only at
// the last 22 bytes would not find the record here.
const char* kPythonSeekable = R"PY(
import zipfile
with zipfile.ZipFile('out.zip', 'w') as z:
    z.write('notes.txt', compress_type=zipfile.ZIP_DEFLATED, compresslevel=6)
    z.write('scan.jpg', compress_type=zipfile.ZIP_STORED)
    z.write('empty.dat', compress_type=zipfile.ZIP_DEFLATED)
    z.comment = b'made by zipfile'
)PY";

// Written to a pipe, zipfile cannot seek back: sizes go to data descriptors, also for
// stored entries; plus a UTF-8 flagged name, a folder entry, ZIP64 fields and a duplicate.
const char* kPythonPipe = R"PY(
import sys, warnings, zipfile
warnings.simplefilter('ignore')
with zipfile.ZipFile(sys.stdout.buffer, 'w') as z:
    z.writestr('stored.txt', open('notes.txt', 'rb').read(), compress_type=zipfile.ZIP_STORED)
    z.writestr(zipfile.ZipInfo('folder/'), b'')
    z.writestr('ünïcode €.txt', open('scan.jpg', 'rb').read(), compress_type=zipfile.ZIP_DEFLATED)
    with z.open(zipfile.ZipInfo('zip64.bin'), 'w', force_zip64=True) as f:
        f.write(open('docs/terms.xml', 'rb').read())
    z.writestr('dup.txt', b'first')
    z.writestr('dup.txt', b'second', compress_type=zipfile.ZIP_DEFLATED)
)PY";

struct ToolCase {
  const char* what;
  std::string command;  // run in the sample folder, writes out.zip
  // Contents are functions of the samples because the table names them before choosing a
  // SampleFiles; the test calls each one with its own instance.
  std::vector<std::pair<std::string, std::function<Bytes(const SampleFiles&)>>> expected;
};

const auto kNotes = [](const SampleFiles& s) { return s.notes; };
const auto kScan = [](const SampleFiles& s) { return s.scan; };
const auto kTerms = [](const SampleFiles& s) { return s.terms; };
const auto kEmpty = [](const SampleFiles&) { return Bytes{}; };

}  // namespace

// Archives of Info-ZIP zip and Python's zipfile, in the forms they write, read back whole.
TEST(ExtractZip, ReadsArchivesOfOtherTools) {
  const SampleFiles s;
  testsupport::writeFile(s.dir / "seekable.py", kPythonSeekable);
  testsupport::writeFile(s.dir / "pipe.py", kPythonPipe);
  const ToolCase cases[] = {
      {"zip -6 with folders and extra fields",
       "zip -q -6 -r out.zip notes.txt scan.jpg empty.dat docs",
       {{"notes.txt", kNotes}, {"scan.jpg", kScan}, {"empty.dat", kEmpty}, {"docs/", kEmpty}, {"docs/terms.xml", kTerms}}},
      {"zip -0 (stored)", "zip -q -0 out.zip scan.jpg notes.txt", {{"scan.jpg", kScan}, {"notes.txt", kNotes}}},
      {"zip from standard input (ZIP64 fields)", "zip -q - - < notes.txt > out.zip", {{"-", kNotes}}},
      {"zip into a pipe (data descriptors)",
       "zip -q - notes.txt scan.jpg empty.dat | cat > out.zip",
       {{"notes.txt", kNotes}, {"scan.jpg", kScan}, {"empty.dat", kEmpty}}},
      {"zipfile into a file", "python3 seekable.py",
       {{"notes.txt", kNotes}, {"scan.jpg", kScan}, {"empty.dat", kEmpty}}},
      {"zipfile into a pipe",
       "python3 pipe.py | cat > out.zip",
       {{"stored.txt", kNotes},
        {"folder/", kEmpty},
        {"ünïcode €.txt", kScan},
        {"zip64.bin", kTerms},
        {"dup.txt", [](const SampleFiles&) { return ToBytes("second"); }}}},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.what);
    // zip adds to an archive that already exists, so a leftover out.zip would carry the previous
    // case's entries into this one.
    std::filesystem::remove(s.dir / "out.zip");
    auto r = testsupport::run("cd " + Quote(s.dir) + " && " + c.command);
    // An assertion rather than an expectation: without out.zip the steps below have nothing to
    // read.
    ASSERT_EQ(r.status, 0) << r.output;
    const Bytes zip = Load(s.dir / "out.zip");
    EntryMap expected;
    // Add throws on a repeated name, so the table lists dup.txt once, with the content of the
    // later record.
    for (const auto& [name, content] : c.expected) expected.Add(name, content(s));
    EXPECT_EQ(CompressionUtils::ExtractZip(zip), expected);
    // The stream overload must give the same map as the byte overload did.
    OneWayBuf buf(zip);
    std::istream in(&buf);
    EXPECT_EQ(CompressionUtils::ExtractZip(in), expected);
  }
}

namespace {

struct Damage {
  const char* what;
  std::function<void(Bytes&)> apply;
  const char* message;
};

// Two entries: "a.txt" (compressible, 10,000 bytes) at offset 0, then "b.bin".
const Bytes kA = TextBytes(10000, 21);
// Random bytes hardly compress, so the second entry keeps a body of about its full size.
const Bytes kB = RandomBytes(1000, 22);
constexpr size_t kData = 30 + 5;  // where the compressed data of a.txt starts

// Offset 18 of a local header holds the compressed size, so the next header starts at 35 plus that
// size. This holds only while a.txt comes first and its header has no extra field.
size_t SecondHeader(const Bytes& z) { return kData + Get32(z, 18); }

Bytes Bomb() {
  Bytes z = CompressionUtils::CreateZip(EntryMap{{"bomb", Bytes(1 << 20, 0)}});
  // Only the local header's uncompressed size, at offset 22, is changed; the compressed data still
  // inflates to 1,048,576 bytes.
  Put32(z, 22, 1000);  // declares 1,000 bytes for a megabyte of zeros
  return z;
}

}  // namespace

class ExtractDamaged : public ::testing::TestWithParam<Damage> {};

// Every kind of damage is a ZipFormatError with a message that says what is wrong, both
// from bytes and from a stream, and no damaged content comes back.
TEST_P(ExtractDamaged, FailsWithAClearError) {
  const Damage& d = GetParam();
  Bytes zip = CompressionUtils::CreateZip(EntryMap{{"a.txt", kA}, {"b.bin", kB}});
  d.apply(zip);
  try {
    (void)CompressionUtils::ExtractZip(zip);
    FAIL() << "damaged archive read";
  } catch (const ZipFormatError& e) {
    // Checks a fragment of the message, so the wording around it may change.
    EXPECT_THAT(e.what(), HasSubstr(d.message));
  }
  std::istringstream in(std::string(zip.begin(), zip.end()));
  EXPECT_THROW((void)CompressionUtils::ExtractZip(in), ZipFormatError);
}

// Offsets below kData are fields of the first local header: 6 flags, 8 method, 14 CRC-32, 18
// compressed size, 22 uncompressed size. Offsets from the end are fields of the 22-byte end
// record: size() - 6 is its offset 16, where the central directory starts. Cutting 40 bytes
// removes that record and 18 bytes of the last directory entry. The flipped byte may show up as
// bad Deflate data, a wrong size or a wrong CRC, so that case expects only the entry's name.
INSTANTIATE_TEST_SUITE_P(
    ExtractZip, ExtractDamaged,
    ::testing::Values(
        Damage{"bad first signature", [](Bytes& z) { z[0] = 'X'; }, "bad local header signature at offset 0"},
        Damage{"bad second signature", [](Bytes& z) { z[SecondHeader(z) + 1] = 'X'; }, "bad local header signature at offset"},
        Damage{"bad central signature", [](Bytes& z) { z[Get32(z, z.size() - 6)] = 'X'; }, "bad signature at central directory entry 1"},
        Damage{"nothing", [](Bytes& z) { z.clear(); }, "0 bytes are too few"},
        Damage{"not a zip", [](Bytes& z) { z = ToBytes(std::string(100, 'x')); }, "no end of central directory record"},
        Damage{"truncated in the data", [](Bytes& z) { z.resize(kData + 40); }, "no end of central directory record"},
        Damage{"truncated in the central directory", [](Bytes& z) { z.resize(z.size() - 40); }, "no end of central directory record"},
        Damage{"truncated by one byte", [](Bytes& z) { z.pop_back(); }, "no end of central directory record"},
        Damage{"flipped compressed byte", [](Bytes& z) { z[kData + 100] ^= 0x10; }, "\"a.txt\""},
        Damage{"wrong CRC", [](Bytes& z) { Put32(z, 14, Get32(z, 14) + 1); }, "\"a.txt\" fails its CRC-32 check"},
        Damage{"size one too large", [](Bytes& z) { Put32(z, 22, 10001); }, "inflates to 10000 bytes, not the declared 10001"},
        Damage{"size one too small", [](Bytes& z) { Put32(z, 22, 9999); }, "inflates past its declared size of 9999 bytes"},
        Damage{"size lies by gigabytes", [](Bytes& z) { Put32(z, 22, 0xF0000000); }, "more than Deflate can produce"},
        Damage{"compressed size lies by gigabytes", [](Bytes& z) { Put32(z, 18, 0xF0000000); }, "\"a.txt\" is truncated"},
        Damage{"inflates past its declared size", [](Bytes& z) { z = Bomb(); }, "\"bomb\" inflates past its declared size of 1000"},
        Damage{"encrypted", [](Bytes& z) { Put16(z, 6, 1); }, "\"a.txt\" is encrypted"},
        Damage{"unsupported method", [](Bytes& z) { Put16(z, 8, 12); }, "compression method 12"},
        Damage{"entry missing from the central directory",
               [](Bytes& z) {
                 // Offsets 10 and 8 of the end record hold the total count and the count on this
                 // disk; both are lowered to 1 so that they still agree with each other.
                 Put16(z, z.size() - 12, 1);
                 Put16(z, z.size() - 14, 1);
               },
               "lists 1 entries, but the archive holds 2"}),
    [](const ::testing::TestParamInfo<Damage>& info) {
      std::string n = info.param.what;
      for (char& c : n) {
        // GoogleTest does not accept spaces or punctuation in parameter names, so "wrong CRC"
        // becomes "wrong_CRC". The results must stay distinct.
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

TEST(ExtractZip, LaterDuplicateReplacesEarlierInItsPlace) {
  // Two archives' records spliced into one: entries x, y, x.
  const Bytes first = CompressionUtils::CreateZip(EntryMap{{"x", ToBytes("old")}, {"y", ToBytes("why")}});
  const Bytes second = CompressionUtils::CreateZip(EntryMap{{"x", ToBytes("new")}});
  const RawArchive a = Parse(first), b = Parse(second);
  // Everything before cdOffset is local headers with their data, so these two copies put the
  // records of x, y and the second x one after another.
  Bytes z(first.begin(), first.begin() + a.cdOffset);
  z.insert(z.end(), second.begin(), second.begin() + b.cdOffset);
  const uint32_t cdOffset = uint32_t(z.size());
  z.insert(z.end(), first.begin() + a.cdOffset, first.end() - 22);
  Bytes cd2(second.begin() + b.cdOffset, second.end() - 22);
  // In its own archive this entry started at 0; here it starts where the first archive's local
  // records ended.
  Put32(cd2, 42, a.cdOffset);  // the third entry's local header offset
  z.insert(z.end(), cd2.begin(), cd2.end());
  Bytes end(first.end() - 22, first.end());
  Put16(end, 8, 3);
  Put16(end, 10, 3);
  // Taken before the end record is appended, so the size covers the directory entries alone.
  Put32(end, 12, uint32_t(z.size() - cdOffset));
  Put32(end, 16, cdOffset);
  z.insert(z.end(), end.begin(), end.end());

  ASSERT_EQ(testsupport::run("unzip -t " + Quote(Save(z, "dup.zip"))).status, 0);
  EXPECT_EQ(CompressionUtils::ExtractZip(z), (EntryMap{{"x", ToBytes("new")}, {"y", ToBytes("why")}}));
}

// A total budget stops reading at the entry that would pass it, before inflating it; an
// archive whose entries add up to exactly the budget reads whole.
TEST(ExtractZip, TotalSizeBudget) {
  // The sizes add up to 1000 + 3000 + 0 = 4000. With a budget of 3999, "a" leaves 2999 and "b"
  // needs 3000, so "b" is the entry named. The empty "c" costs nothing and still fits when the
  // budget is used up.
  const EntryMap files{{"a", Bytes(1000, 'a')}, {"b", Bytes(3000, 0)}, {"c", {}}};
  const Bytes zip = CompressionUtils::CreateZip(files);
  EXPECT_EQ(CompressionUtils::ExtractZip(zip, 4000), files);
  try {
    (void)CompressionUtils::ExtractZip(zip, 3999);
    ADD_FAILURE() << "no failure";
  } catch (const ZipLimitError& e) {
    EXPECT_THAT(e.what(), HasSubstr("\"b\""));
    EXPECT_THAT(e.what(), HasSubstr("3999"));
  }
  EXPECT_THROW((void)CompressionUtils::ExtractZip(zip, 0), ZipLimitError);
}

TEST(ExtractZip, StreamFailureIsAnIoError) {
  const Bytes zip = CompressionUtils::CreateZip(EntryMap{{"a", ToBytes("a")}});
  std::istringstream in(std::string(zip.begin(), zip.end()));
  // The bytes in the stream are intact; the bad state alone must lead to ZipIoError and not to a
  // complaint about the format.
  in.setstate(std::ios::badbit);
  EXPECT_THROW((void)CompressionUtils::ExtractZip(in), ZipIoError);

  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_THROW(CompressionUtils::CreateZip(EntryMap{{"a", ToBytes("a")}}, out), ZipIoError);
}
