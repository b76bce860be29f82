/*
 * Builds archives with CompressionUtils::CreateZip and judges them from three sides: outside tools
 * (unzip, zipinfo, Python's zipfile), the raw header fields that Parse collects, and ExtractZip
 * reading the entries back. SamplePackage supplies the entries for the format and round-trip
 * tests. The limit tests call the planning functions in detail directly, because they need only
 * sizes. Code page and time zone come from environment variables, which belong to the whole
 * process, so a test that depends on a particular value sets it before it calls CreateZip.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "Compression/CompressionUtils.h"
#include "Compression/ZipFormat.h"
#include "test_support.h"
#include "zip_test_util.h"

using namespace Kel::Bidhaven::Compression;
using namespace ziptest;
using ::testing::HasSubstr;

namespace {

// Lists every entry as Python's zipfile sees it, one line each, and saves each entry's
// content (read and CRC-checked by zipfile) as OUT/<index>.
const char* kPythonLister = R"PY(
import sys, zipfile
zf = zipfile.ZipFile(sys.argv[1])
for i, info in enumerate(zf.infolist()):
    raw = info.orig_filename.encode('utf-8' if info.flag_bits & 0x800 else 'cp437')
    open('%s/%d' % (sys.argv[2], i), 'wb').write(zf.read(info))
    print('|'.join(str(x) for x in [raw.hex(), info.flag_bits, info.compress_type, info.create_version,
          info.create_system, info.extract_version, info.extra.hex(), info.internal_attr,
          info.external_attr, info.header_offset, len(info.comment)]))
print('comment|' + zf.comment.hex())
)PY";

// One entry as the lister printed it. rawName holds the name's bytes as they stand in the archive,
// before any code page is applied.
struct PythonEntry {
  std::string rawName;
  std::vector<std::string> fields;  // as printed, after the name
  Bytes content;
};

// Runs the lister on the archive and turns its output into entries, in central directory order.
// The comment is stored only when the lister's last line arrives, so a caller can tell an empty
// comment from a script that stopped early.
std::vector<PythonEntry> ListWithPython(const std::filesystem::path& zip, std::string* comment) {
  auto dir = testsupport::freshDir("py");
  testsupport::writeFile(dir / "list.py", kPythonLister);
  auto r = testsupport::run("python3 " + Quote(dir / "list.py") + " " + Quote(zip) + " " + Quote(dir), false);
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<PythonEntry> entries;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    // An empty field in the middle is kept: "a||b" gives "a", "" and "b". That keeps the later
    // fields at their index when an entry has no extra data.
    for (std::string part; std::getline(ss, part, '|');) f.push_back(part);
    // An empty archive comment prints "comment|", which splits into one part, because getline
    // yields nothing after the last separator. An entry line can't be mistaken for it, since its
    // first part is hexadecimal.
    if (f.size() == 1 || f.at(0) == "comment") {
      *comment = f.size() > 1 ? f[1] : "";
      continue;
    }
    PythonEntry e;
    // Two hexadecimal digits make one byte, so "f32e" becomes the bytes F3 and 2E.
    for (size_t i = 0; i + 1 < f[0].size(); i += 2) e.rawName.push_back(char(std::stoi(f[0].substr(i, 2), nullptr, 16)));
    e.fields.assign(f.begin() + 1, f.end());
    // The lister named its files by index. The number of entries collected so far is this entry's
    // index, so the content has to be loaded before the push below.
    e.content = Load(dir / std::to_string(entries.size()));
    entries.push_back(std::move(e));
  }
  return entries;
}

// Moves on by one character after a match, so overlapping matches count too: "aaa" holds "aa"
// twice.
int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Entries like those of a submission package, in a deliberately unsorted order.
EntryMap SamplePackage() {
  // RecordsFollowTheMapOrderAndFormat looks up entry 0 (FILE17.html) and entry 4 (empty.txt) by
  // position, so a new entry belongs after those.
  EntryMap m;
  m.Add("FILE17.html", TextBytes(40000, 1));
  m.Add("FILE17.xml", TextBytes(9000, 2));
  m.Add("FILE17.json", ToBytes("{\"Id\":17}"));
  // Random bytes hardly compress, while the text entries shrink a lot, so both kinds of Deflate
  // input are covered.
  m.Add("price.pdf", RandomBytes(300000, 3));
  m.Add("empty.txt", {});
  // These two names differ only in case and must stay two entries.
  m.Add("a.pdf", RandomBytes(1000, 4));
  m.Add("A.pdf", RandomBytes(1000, 5));
  m.Add("Offers/terms.docx", TextBytes(5000, 6));  // a separator is kept, no folder entry added
  m.Add("oferta ó €.pdf", TextBytes(700, 7));
  return m;
}

}  // namespace

// unzip, zipinfo and Python's zipfile each read what we write, and see the format we promise.
TEST(CreateZip, IndependentReadersAgree) {
  const EntryMap files = SamplePackage();
  const Bytes zip = CompressionUtils::CreateZip(files);
  const auto path = Save(zip, "package.zip");

  auto t = testsupport::run("unzip -t " + Quote(path));
  EXPECT_EQ(t.status, 0) << t.output;
  EXPECT_THAT(t.output, HasSubstr("No errors detected in compressed data"));

  // Each phrase below must occur exactly once per entry, so a single entry with another value
  // makes the count fall short. The spaces belong to zipinfo's layout.
  const int n = int(files.Count());
  auto info = testsupport::run("zipinfo -v " + Quote(path));
  ASSERT_EQ(info.status, 0) << info.output;
  EXPECT_EQ(CountOf(info.output, "minimum software version required to extract:   2.0"), n) << info.output;
  EXPECT_EQ(CountOf(info.output, "version of encoding software:                   2.0"), n);
  EXPECT_EQ(CountOf(info.output, "file system or operating system of origin:      MS-DOS, OS/2 or NT FAT"), n);
  EXPECT_EQ(CountOf(info.output, "compression method:                             deflated"), n);
  EXPECT_EQ(CountOf(info.output, "extended local header:                          no"), n);
  EXPECT_EQ(CountOf(info.output, "length of extra field:                          0 bytes"), n);
  EXPECT_EQ(CountOf(info.output, "There is no file comment."), n);
  EXPECT_THAT(info.output, HasSubstr("There is no zipfile comment."));
  // zipinfo lists the central directory in its order; ASCII names print unchanged.
  auto names = testsupport::run("zipinfo -1 " + Quote(path), false);
  // The expected text stops before the last entry, whose name is not ASCII. That name is compared
  // as raw bytes further down.
  EXPECT_THAT(names.output, HasSubstr("FILE17.html\nFILE17.xml\nFILE17.json\nprice.pdf\nempty.txt\na.pdf\nA.pdf\n"
                                      "Offers/terms.docx\n"));

  // A value no archive here has, so the check for "" also proves that the lister printed its
  // comment line.
  std::string comment = "unset";
  const auto listed = ListWithPython(path, &comment);
  EXPECT_EQ(comment, "");
  ASSERT_EQ(listed.size(), files.Count());
  size_t i = 0;
  // Starts below zero because the first local header is at offset 0 and the comparison is strict.
  long lastOffset = -1;
  for (const auto& [name, content] : files) {
    const PythonEntry& e = listed[i++];
    EXPECT_EQ(e.rawName, detail::EncodeName(name));
    EXPECT_EQ(e.content, content) << name;
    // flags, method, made-by version and system, version needed, extra, attributes
    EXPECT_EQ(std::vector<std::string>(e.fields.begin(), e.fields.begin() + 8),
              (std::vector<std::string>{"0", "8", "20", "0", "20", "", "0", "0"}))
        << name;
    // Field 8 is the local header's offset. It must grow from entry to entry, which shows that
    // both parts of the archive use the same order.
    EXPECT_GT(std::stol(e.fields[8]), lastOffset) << "central directory out of local header order at " << name;
    lastOffset = std::stol(e.fields[8]);
  }
  // The loop compares against EncodeName's own result, so this pins the actual bytes: F3 for ó and
  // 80 for €, as in code page 1252.
  EXPECT_EQ(detail::EncodeName("oferta ó €.pdf"), "oferta \xF3 \x80.pdf");
}

// Local headers and central directory: same order as the map, same fields, the promised values.
TEST(CreateZip, RecordsFollowTheMapOrderAndFormat) {
  const EntryMap files = SamplePackage();
  // The clock is read on both sides of the call, so the time stored in the headers must lie
  // between the two readings.
  const std::time_t before = std::time(nullptr);
  const Bytes zip = CompressionUtils::CreateZip(files);
  const std::time_t after = std::time(nullptr);
  const RawArchive a = Parse(zip);

  ASSERT_EQ(a.entries.size(), files.Count());
  EXPECT_EQ(a.endEntries, files.Count());
  EXPECT_EQ(a.commentSize, 0);
  // The 22 bytes are the end record without a comment. The sum leaves no room for other data
  // between the central directory and the end of the archive.
  EXPECT_EQ(a.cdOffset + a.cdSize + 22, zip.size());
  const auto dosBefore = detail::ToDosDateTime(before), dosAfter = detail::ToDosDateTime(after);
  // Puts the date above the time, so that comparing the numbers compares the moments. The time
  // alone would fail across midnight, where it drops back to 0.
  const auto key = [](uint16_t date, uint16_t time) { return (uint32_t(date) << 16) | time; };
  size_t i = 0;
  for (const auto& [name, content] : files) {
    const RawEntry& e = a.entries[i++];
    SCOPED_TRACE(name);
    EXPECT_EQ(e.name, detail::EncodeName(name));
    EXPECT_EQ(e.cdName, e.name);
    // The offset recorded in the central directory must be the place where Parse found the local
    // header.
    EXPECT_EQ(e.cdOffset, e.localOffset);
    EXPECT_EQ(e.versionNeeded, 20);
    EXPECT_EQ(e.cdVersionNeeded, 20);
    EXPECT_EQ(e.madeBy, 20);  // version 2.0, host 0 (MS-DOS)
    EXPECT_EQ(e.flags, 0);
    EXPECT_EQ(e.cdFlags, 0);
    EXPECT_EQ(e.method, 8);  // also for the empty entry
    EXPECT_EQ(e.cdMethod, 8);
    EXPECT_EQ(e.extraSize, 0);
    EXPECT_EQ(e.cdExtraSize, 0);
    EXPECT_EQ(e.cdCommentSize, 0);
    EXPECT_EQ(e.diskNumber, 0);
    EXPECT_EQ(e.internalAttributes, 0);
    EXPECT_EQ(e.externalAttributes, 0u);
    EXPECT_EQ(e.size, content.size());
    EXPECT_EQ(e.cdSize, e.size);
    EXPECT_EQ(e.cdCompressedSize, e.compressedSize);
    EXPECT_EQ(e.cdCrc, e.crc);
    EXPECT_EQ(e.cdTime, e.time);
    EXPECT_EQ(e.cdDate, e.date);
    // Both bounds went through the same rounding to two seconds as the stored time, so the
    // rounding can't make an entry look too early.
    EXPECT_GE(key(e.date, e.time), key(dosBefore.date, dosBefore.time));
    EXPECT_LE(key(e.date, e.time), key(dosAfter.date, dosAfter.time));
    // No data descriptor: the next record starts right after the data.
    const size_t next = e.localOffset + 30 + e.name.size() + e.compressedSize;
    // A local header's fixed part is 30 bytes, and the extra field was found empty above. The last
    // entry is followed by the first central header, the others by the next local header.
    EXPECT_TRUE(Get32(zip, next) == 0x04034b50 || Get32(zip, next) == 0x02014b50);
  }
  EXPECT_GT(a.entries[4].compressedSize, 0u);  // empty.txt: an empty Deflate stream, not nothing
  // FILE17.html is 40,000 bytes of repeated words and must come out below 13,333 bytes, which data
  // that was merely stored would not.
  EXPECT_LT(a.entries[0].compressedSize, 40000u / 3);
}

// A DOS date packs years since 1980, month and day; the time packs hours, minutes and half the
// seconds. For 2024-03-05 14:07:09 that is 44, 3 and 5, then 14, 7 and 4, since 9 / 2 drops the
// odd second.
TEST(CreateZip, DosDateTimeIsLocalTimeInTwoSecondSteps) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    std::time_t t;
    uint16_t date, time;
  };
  const Case cases[] = {
      {1709647629, (44 << 9) | (3 << 5) | 5, (14 << 11) | (7 << 5) | 4},  // 2024-03-05 14:07:09
      {315532800, (0 << 9) | (1 << 5) | 1, 0},                           // 1980-01-01 00:00:00
      {0, (0 << 9) | (1 << 5) | 1, 0},                                   // before 1980: its first day
  };
  for (const Case& c : cases) {
    const auto d = detail::ToDosDateTime(c.t);
    EXPECT_EQ(d.date, c.date) << c.t;
    EXPECT_EQ(d.time, c.time) << c.t;
  }
  // In a POSIX TZ value the number is what must be added to local time to get UTC, so -2 lies
  // east. 14:07:09 UTC becomes 16:07:09 here.
  setenv("TZ", "EET-2", 1);  // two hours east of UTC, no daylight saving
  tzset();
  EXPECT_EQ(detail::ToDosDateTime(1709647629).time, (16 << 11) | (7 << 5) | 4);
}

TEST(CreateZip, RoundTripsThroughBytesAndStreams) {
  const EntryMap files = SamplePackage();
  const Bytes zip = CompressionUtils::CreateZip(files);
  EXPECT_EQ(CompressionUtils::ExtractZip(zip), files);

  // A stream that cannot seek gets the same archive, and stays usable.
  OneWayBuf sinkBuf;
  std::ostream out(&sinkBuf);
  CompressionUtils::CreateZip(files, out);
  // These five bytes show that CreateZip leaves the stream open for further output. They are cut
  // off again before the archive is read.
  out << "after";
  ASSERT_TRUE(out.good());
  const std::string& written = sinkBuf.Written();
  // Only the size and the entries are compared, not the bytes: each call stamps its own time, so
  // two archives of the same files may differ.
  ASSERT_EQ(written.size(), zip.size() + 5);
  const Bytes streamed(written.begin(), written.end() - 5);
  EXPECT_EQ(CompressionUtils::ExtractZip(streamed), files);

  // Reading from a seekable stream that holds more than the archive: positioned after it.
  std::stringstream both;
  both << "HEAD";
  CompressionUtils::CreateZip(files, both);
  both << "TRAILER";
  // Skips "HEAD", so the archive starts in the middle of the stream.
  both.seekg(4);
  EXPECT_EQ(CompressionUtils::ExtractZip(both), files);
  std::string rest;
  // Getting "TRAILER" whole proves that ExtractZip stopped right behind the end record and took
  // nothing from what follows.
  both >> rest;
  EXPECT_EQ(rest, "TRAILER");

  // And from a stream that cannot seek.
  OneWayBuf sourceBuf(zip);
  std::istream in(&sourceBuf);
  EXPECT_EQ(CompressionUtils::ExtractZip(in), files);
  EXPECT_FALSE(in.bad());
}

// With no entries the archive is the 22-byte end record alone, and zipfile must accept it as well.
TEST(CreateZip, EmptyMapGivesAnEmptyArchive) {
  const Bytes zip = CompressionUtils::CreateZip(EntryMap{});
  EXPECT_EQ(zip.size(), 22u);
  EXPECT_TRUE(CompressionUtils::ExtractZip(zip).Empty());
  std::string comment;
  EXPECT_TRUE(ListWithPython(Save(zip, "empty.zip"), &comment).empty());
}

// One name and what becomes of it. readBack differs from name where the code page lacks a
// character, because the loss happens on writing and can't be undone.
struct NameCase {
  const char* acp;
  std::string name;
  std::string raw;       // in the archive
  std::string readBack;  // what ExtractZip returns
};

class CreateZipNames : public ::testing::TestWithParam<NameCase> {};

// Names are in the machine's ANSI code page, "?" for what it cannot hold, no UTF-8 flag.
TEST_P(CreateZipNames, WrittenInTheAnsiCodePage) {
  const NameCase& c = GetParam();
  // Has to be set before CreateZip, and stays in force for ExtractZip, which turns the bytes back
  // into UTF-8 with the same code page.
  setenv("BIDHAVEN_ACP", c.acp, 1);
  const Bytes zip = CompressionUtils::CreateZip(EntryMap{{c.name, ToBytes("x")}});
  const RawArchive a = Parse(zip);
  ASSERT_EQ(a.entries.size(), 1u);
  EXPECT_EQ(a.entries[0].name, c.raw);
  EXPECT_EQ(a.entries[0].cdName, c.raw);
  // Bit 11 (0x800) would declare the name to be UTF-8.
  EXPECT_EQ(a.entries[0].flags & 0x800, 0);
  const EntryMap back = CompressionUtils::ExtractZip(zip);
  ASSERT_EQ(back.Count(), 1u);
  EXPECT_EQ(back.begin()->first, c.readBack);
}

// The cases cover exact matches, best fits (ó becomes o and é becomes e in 1255) and "?" for the
// rest. The emoji takes two UTF-16 units but gives a single "?". The last case shows that
// backslash, slash and letter case are kept.
INSTANTIATE_TEST_SUITE_P(
    CreateZip, CreateZipNames,
    ::testing::Values(NameCase{"1252", "oferta ó € Š.pdf", "oferta \xF3 \x80 \x8A.pdf", "oferta ó € Š.pdf"},
                      NameCase{"1252", "見積 ó.pdf", "?? \xF3.pdf", "?? ó.pdf"},
                      NameCase{"1252", "smile \U0001F600.pdf", "smile ?.pdf", "smile ?.pdf"},
                      NameCase{"1255", "הצעה ó ₪.pdf", "\xE4\xF6\xF2\xE4 o \xA4.pdf", "הצעה o ₪.pdf"},
                      NameCase{"1255", "Résumé 見.pdf", "Resume ?.pdf", "Resume ?.pdf"},
                      NameCase{"1252", "Sub\\Dir/CASE.PDF", "Sub\\Dir/CASE.PDF", "Sub\\Dir/CASE.PDF"}),
    [](const auto& info) { return std::to_string(info.index) + "_Cp" + info.param.acp + "_" + testsupport::caseName(info.param.name); });

// Without BIDHAVEN_ACP the code page is the system locale's, as on Windows: a Hebrew vendor's
// names reach the site in 1255, with best fits for what 1255 lacks.
TEST(CreateZip, NamesUnderAHebrewLocaleAreWrittenIn1255) {
  // LC_ALL and LC_CTYPE take precedence over LANG, so all of these must be gone for LANG to decide
  // the code page.
  unsetenv("BIDHAVEN_ACP");
  unsetenv("LC_ALL");
  unsetenv("LC_CTYPE");
  setenv("LANG", "he_IL.UTF-8", 1);
  const Bytes zip = CompressionUtils::CreateZip(EntryMap{{"הצעת מחיר.pdf", ToBytes("1")}, {"café.docx", ToBytes("2")}});
  const RawArchive a = Parse(zip);
  ASSERT_EQ(a.entries.size(), 2u);
  EXPECT_EQ(a.entries[0].name, "\xE4\xF6\xF2\xFA \xEE\xE7\xE9\xF8.pdf");
  EXPECT_EQ(a.entries[1].name, "cafe.docx");
  const EntryMap back = CompressionUtils::ExtractZip(zip);
  ASSERT_EQ(back.Count(), 2u);
  EXPECT_EQ(back.begin()->first, "הצעת מחיר.pdf");
}

TEST(CreateZip, NamesThatCannotBeWrittenFailBeforeWriting) {
  struct Case {
    EntryMap files;
    std::string message;
  };
  // In the first case a valid entry comes before the bad one, so a writer that checked each name
  // only when reaching it would already have written bytes.
  Case cases[] = {
      {EntryMap{{"ok.txt", {}}, {"", ToBytes("x")}}, "empty"},
      // Two names that differ only in characters the code page cannot hold would make one
      // entry hide the other.
      {EntryMap{{"見積.pdf", ToBytes("1")}, {"日本.pdf", ToBytes("2")}},
       "\"見積.pdf\" and \"日本.pdf\" would both be named \"??.pdf\""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    try {
      CompressionUtils::CreateZip(c.files, out);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const ZipNameError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    // A refused call must leave the caller's stream untouched, not holding part of an archive.
    EXPECT_TRUE(out.str().empty());
    EXPECT_THROW(CompressionUtils::CreateZip(c.files), ZipNameError);
  }
}

// The end record counts entries in 16 bits, so 65,535 is the most it can express. That number must
// still work, and one more must be refused.
TEST(CreateZip, TooManyEntriesFailBeforeWriting) {
  EntryMap files;
  for (int i = 0; i < 65535; ++i) files.Add(std::to_string(i), {});
  const Bytes zip = CompressionUtils::CreateZip(files);
  EXPECT_EQ(CompressionUtils::ExtractZip(zip).Count(), 65535u);

  files.Add("one too many", {});
  std::ostringstream out;
  try {
    CompressionUtils::CreateZip(files, out);
    FAIL() << "65,536 entries accepted";
  } catch (const ZipLimitError& e) {
    EXPECT_THAT(e.what(), HasSubstr("65536"));
  }
  EXPECT_TRUE(out.str().empty());
}

// The 4 GiB limits, checked on sizes alone (the archives themselves would not fit in a test).
TEST(CreateZip, SizeLimits) {
  using detail::EntryPlan;
  // 30 bytes of local header, 46 of central header, 22 of end record, and the name once in each
  // header: 100 bytes.
  const uint64_t overhead = 30 + 46 + 22 + 2;  // one entry with a one-byte name
  // The cases sit on both sides of each limit. An entry may have up to 0xFFFFFFFE bytes, while the
  // whole archive may reach 0xFFFFFFFF. Two entries of 2 GiB each pass alone but exceed the
  // archive limit together.
  struct Case {
    const char* what;
    std::vector<EntryPlan> entries;
    const char* message;  // empty: fits
  };
  // One byte more than a 16-bit name length can hold.
  const std::string longName(65536, 'n');
  const Case cases[] = {
      {"largest archive", {{"e", 1, 0xFFFFFFFE, 0xFFFFFFFFull - overhead}}, ""},
      {"archive of 4 GiB", {{"e", 1, 0xFFFFFFFE, 0x100000000ull - overhead}}, "the archive would be 4294967296 bytes"},
      {"entry of 4 GiB - 1", {{"e", 1, 0xFFFFFFFF, 10}}, "entry \"e\" is 4294967295 bytes"},
      {"compresses to 4 GiB - 1", {{"e", 1, 10, 0xFFFFFFFF}}, "entry \"e\" compresses to 4294967295 bytes"},
      {"entries adding up",
       {{"a", 1, 0x80000000, 0x80000000}, {"b", 1, 0x80000000, 0x80000000}},
       "the archive would be"},
      {"longest name", {{"n", 65535, 0, 2}}, ""},
      {"name too long", {{longName, 65536, 0, 2}}, "is 65536 bytes long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (*c.message == '\0') {
      EXPECT_NO_THROW(detail::CheckLimits(c.entries));
    } else {
      try {
        detail::CheckLimits(c.entries);
        ADD_FAILURE() << "fits";
      } catch (const ZipLimitError& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.message));
      }
    }
  }
  // Counts the compressed size, 7, and not the original 5, so the result is 107.
  EXPECT_EQ(detail::ArchiveSize(std::vector<EntryPlan>{{"e", 1, 5, 7}}), overhead + 7);
}
