// Draft files and attachment sizes, without dialogs: encodings, the safe save under failing
// disks, and the all-or-nothing size refresh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "WebPagePlugin/drafts/DraftFiles.h"
#include "WebPagePlugin/json/JavaScriptSerializer.h"
#include "platform/win/wintypes.h"
#include "test_support.h"

using namespace Kel::Bidhaven;
using namespace Kel::Bidhaven::WebPagePlugin;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Hebrew, a dash, a check mark and a character beyond the BMP: every UTF-8 length.
const std::u32string kText = U"{\"Comment\":\"\u05DE\u05DB\u05E8\u05D6 \u2013 ok \u2713 \U0001D11E\"}";
// The same text as kText with its bytes written out by hand, so that the expected value does not
// come from a converter. Change both together.
const std::string kTextUtf8 =
    "{\"Comment\":\"\xD7\x9E\xD7\x9B\xD7\xA8\xD7\x96 \xE2\x80\x93 ok \xE2\x9C\x93 \xF0\x9D\x84\x9E\"}";

// Encodes the text as UTF-16 in the given byte order, without a mark; callers put the mark in
// front. U+05DE gives the bytes 05 DE in big-endian order and DE 05 in little-endian order.
std::string units16(const std::u32string& text, bool bigEndian) {
  std::string out;
  auto put = [&](char16_t u) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  };
  for (char32_t c : text) {
    // Characters beyond the BMP need a surrogate pair. For U+1D11E the rest is 0xD11E: its upper
    // bits, 0x34, give D834 and its lower ten bits, 0x11E, give DD1E.
    if (c >= 0x10000) {
      put(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      put(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      put(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string units32(const std::u32string& text, bool bigEndian) {
  std::string out;
  for (char32_t c : text) {
    // Big-endian order takes the top byte first, with shifts 24, 16, 8, 0; little-endian order
    // runs the other way. U+05DE becomes 00 00 05 DE or DE 05 00 00.
    for (int k = 0; k < 4; ++k) out += static_cast<char>(c >> (8 * (bigEndian ? 3 - k : k)));
  }
  return out;
}

struct EncodingCase {
  const char* name;
  std::string bytes;
};

class DraftEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

// The cases differ only in encoding and mark, so each must load as the same UTF-8 text with the
// mark removed.
TEST_P(DraftEncodingTest, LoadsAsTheSameText) {
  fs::path file = testsupport::freshDir() / "draft.tender";
  testsupport::writeFile(file, GetParam().bytes);
  EXPECT_EQ(ReadDraftFile(file), kTextUtf8);
}

// The UTF-32LE mark begins with the UTF-16LE mark FF FE, so a decoder has to look for the longer
// one first. The explicit length 4 keeps the zero bytes, at which a plain C string would end.
INSTANTIATE_TEST_SUITE_P(
    Boms, DraftEncodingTest,
    ::testing::Values(EncodingCase{"Utf8WithoutBom", kTextUtf8},
                      EncodingCase{"Utf8", "\xEF\xBB\xBF" + kTextUtf8},
                      EncodingCase{"Utf16LE", "\xFF\xFE" + units16(kText, false)},
                      EncodingCase{"Utf16BE", "\xFE\xFF" + units16(kText, true)},
                      EncodingCase{"Utf32LE", std::string("\xFF\xFE\0\0", 4) + units32(kText, false)},
                      EncodingCase{"Utf32BE", std::string("\0\0\xFE\xFF", 4) + units32(kText, true)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DraftDecodeTest, InvalidSequencesBecomeReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  // Explicit lengths count the zero bytes: the lone surrogate case is a mark of 2 bytes and three
  // units of 2, which makes 8. Literals are split after some hex escapes because "\xFFb" would be
  // read as one escape. A damaged unit or cut tail gives one replacement character, and intact
  // text after it is kept, as the b after the lone D800 shows.
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"utf-8 stray byte", "a\xFF" "b", "a" + R + "b"},
      {"utf-8 cut sequence at the end", "a\xD7", "a" + R},
      {"utf-16 lone high surrogate", std::string("\xFF\xFE" "a\0\x00\xD8" "b\0", 8), "a" + R + "b"},
      {"utf-16 odd last byte", std::string("\xFE\xFF\0a", 4) + "b", "a" + R},
      {"utf-32 beyond U+10FFFF", std::string("\xFF\xFE\0\0" "a\0\0\0" "\0\0\x11\0", 12), "a" + R},
      {"utf-32 surrogate", std::string("\0\0\xFE\xFF" "\0\0\xDC\0", 8), R},
      {"utf-32 short tail", std::string("\xFF\xFE\0\0" "a\0\0\0" "b\0", 10), "a" + R},
      {"empty file", "", ""},
      {"only a mark", "\xFE\xFF", ""},
      {"embedded NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // The cases share one test, so the name in the message tells which of them failed.
  for (const Case& c : cases) EXPECT_EQ(DecodeDraftText(c.bytes), c.text) << c.name;
}

class DraftSaveTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::freshDir("drafts"); }

  // Lists all entries, hidden ones too, so a leftover temporary file shows up whatever its name.
  // The order is unspecified, which does not matter while one entry is expected.
  std::vector<std::string> listFolder(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path dir_;
};

TEST_F(DraftSaveTest, RoundTripKeepsNonAsciiTextAfterTheUtf8Mark) {
  fs::path file = dir_ / "offer.tender";
  WriteDraftFile(file, kTextUtf8);
  EXPECT_EQ(testsupport::readFile(file), "\xEF\xBB\xBF" + kTextUtf8);
  EXPECT_EQ(ReadDraftFile(file), kTextUtf8);
  EXPECT_THAT(listFolder(dir_), ElementsAre("offer.tender"));  // no temporary file left
}

TEST_F(DraftSaveTest, NullAndEmptyTextGiveTheMarkAlone) {
  for (const Entities::Text& text : {Entities::Text{}, Entities::Text{""}}) {
    fs::path file = dir_ / "empty.tender";
    WriteDraftFile(file, text);
    EXPECT_EQ(testsupport::readFile(file), "\xEF\xBB\xBF");
    // Null and empty text cannot be told apart once saved: both read back as empty text. The
    // second pass also replaces the file written by the first.
    EXPECT_EQ(ReadDraftFile(file), "");
  }
}

TEST_F(DraftSaveTest, ReplacingKeepsPermissionsAndSymbolicLinks) {
  fs::path real = dir_ / "real.tender", link = dir_ / "link.tender";
  testsupport::writeFile(real, "old");
  // Mode 0640 differs from the 0644 that a new file gets under the common umask, so a replacement
  // that lost the old permissions would be noticed.
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(real, link);
  // Saves through the link: renaming a new file over the link's own name would turn it into a
  // regular file and leave real.tender with the old text.
  WriteDraftFile(link, "new");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testsupport::readFile(real), "\xEF\xBB\xBFnew");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(DraftSaveTest, ReadingAMissingFileOrAFolderFails) {
  EXPECT_THROW(ReadDraftFile(dir_ / "none.tender"), FileError);
  EXPECT_THROW(ReadDraftFile(dir_), FileError);
  EXPECT_THROW(WriteDraftFile(dir_ / "no-such-folder" / "x.tender", "x"), FileError);
}

// Failing disks, killed saves and the drive mapping are made with what Linux has (a file-size
// limit, fork, a tmpfs, BIDHAVEN_DRIVES); on Windows tests/WebPagePlugin/windows/
// draft_files_windows_test.cpp has their Windows forms.
#ifndef _WIN32
// A save that fails half-way leaves the old draft byte for byte and no temporary file.
TEST_F(DraftSaveTest, FileSizeLimitKeepsTheOldDraft) {
  fs::path file = dir_ / "offer.tender";
  const std::string old = "\xEF\xBB\xBF" + kTextUtf8;
  testsupport::writeFile(file, old);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of killing us
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      WriteDraftFile(file, std::string(100000, 'x'));
    } catch (const FileError& e) {
      _exit(e.Win32Error() == ERROR_FILE_TOO_LARGE ? 0 : 2);
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write did not fail; 2: another error";
  EXPECT_EQ(testsupport::readFile(file), old);
  EXPECT_THAT(listFolder(dir_), ElementsAre("offer.tender"));
}

// A save in a child process that has written part of its temporary file, and waits there
// until it is killed (or told to go on by closing `resume`).
struct SaveInChild {
  pid_t pid = -1;
  int resume = -1;  // the write end the child waits on

  static SaveInChild Start(const fs::path& file, size_t partBytes = 200000) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(go[1]);
      try {
        ReplaceFileContent(file, [&](int fd) {
          const std::string part(partBytes, 'p');
          if (write(fd, part.data(), part.size()) != static_cast<ssize_t>(part.size())) return EIO;
          char c = 1;
          if (write(ready[1], &c, 1) != 1) return EIO;
          (void)!read(go[0], &c, 1);  // blocks until the parent closes its end
          return 0;
        });
      } catch (...) {
        _exit(1);
      }
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    char c = 0;
    if (pid < 0 || read(ready[0], &c, 1) != 1) throw std::runtime_error("the child did not start its save");
    close(ready[0]);
    return {pid, go[1]};
  }

  // SIGKILL, as a browser ends its host; the temporary file stays behind.
  void Kill() {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(resume);
  }
  // Lets the save finish; its exit status (0: saved).
  int Finish() {
    close(resume);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

std::vector<std::string> temporaryFiles(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) out.push_back(name);
  }
  return out;
}

// A small tmpfs of our own (we run as root in the test machine; elsewhere these are skipped).
class TmpfsDraftTest : public DraftSaveTest {
 protected:
  void SetUp() override {
    DraftSaveTest::SetUp();
    mount_ = dir_ / "mnt";
    fs::create_directories(mount_);
    // 64k holds the short old draft but not the 200000 bytes of the full-disk test.
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      // The skip returns from SetUp and the test body does not run, but TearDown still does;
      // mounted_ is then false and keeps it from unmounting anything.
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
    file_ = mount_ / "offer.tender";
    testsupport::writeFile(file_, old_);
  }
  void TearDown() override {
    // MNT_DETACH takes the mount out of the tree even if something still uses it, so the test
    // folder can be cleared later.
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }

  const std::string old_ = "\xEF\xBB\xBF" + kTextUtf8;
  fs::path mount_, file_;
  bool mounted_ = false;
};

TEST_F(TmpfsDraftTest, FullDiskKeepsTheOldDraft) {
  // Written out instead of EXPECT_THROW because the error code and the message are checked too:
  // the message must name the draft the user chose, not some temporary file.
  try {
    WriteDraftFile(file_, std::string(200000, 'x'));
    ADD_FAILURE() << "the save did not fail";
  } catch (const FileError& e) {
    EXPECT_EQ(e.Win32Error(), ERROR_DISK_FULL);
    EXPECT_THAT(e.what(), HasSubstr(file_.string()));
  }
  EXPECT_EQ(testsupport::readFile(file_), old_);
  EXPECT_THAT(listFolder(mount_), ElementsAre("offer.tender"));
}

// On a tight disk a killed save's leftover would make the next save fail for want of space.
TEST_F(TmpfsDraftTest, AKilledSavesLeftoverDoesNotFillTheDisk) {
  const size_t size = 36 * 1024;  // two of these do not fit in 64 KiB
  SaveInChild::Start(file_, size).Kill();
  ASSERT_EQ(temporaryFiles(mount_).size(), 1u);
  WriteDraftFile(file_, std::string(size, 'n'));
  EXPECT_EQ(fs::file_size(file_), size + 3);
  EXPECT_THAT(listFolder(mount_), ElementsAre("offer.tender"));
}

TEST_F(TmpfsDraftTest, ReadOnlyFolderKeepsTheOldDraft) {
  ASSERT_EQ(::mount(nullptr, mount_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  EXPECT_THROW(WriteDraftFile(file_, "new"), FileError);
  EXPECT_EQ(testsupport::readFile(file_), old_);
}
#endif  // !_WIN32

// ---- Size limit ----

// A draft past the limit is refused by its size, before anything is read or written, with a
// message naming the size, the limit and the setting.
TEST_F(DraftSaveTest, DraftsPastTheLimitAreRefusedOnLoadAndSave) {
  constexpr std::uint64_t kLimit = 1024 * 1024;
  const fs::path file = dir_ / "big.tender";
  struct Case {
    const char* name;
    size_t fileBytes;  // of the draft file: the mark and the text
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"at the limit", kLimit, ""},
      {"one byte over", kLimit + 1, "is 1.0 MiB (1048577 bytes); a draft may be at most 1 MiB (setting DraftMaxMiB in Kel.Bidhaven.WebPagePlugin.settings)."},
      {"three times over", 3 * kLimit, "is 3 MiB; a draft may be at most 1 MiB (setting DraftMaxMiB in Kel.Bidhaven.WebPagePlugin.settings)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text(c.fileBytes - 3, 'd');
    fs::remove(file);
    if (c.refusal.empty()) {
      WriteDraftFile(file, text, kLimit);
      EXPECT_EQ(ReadDraftFile(file, kLimit), text);
      continue;
    }
    try {
      WriteDraftFile(file, text, kLimit);
      ADD_FAILURE() << "saved";
    } catch (const FileError& e) {
      EXPECT_EQ(e.Win32Error(), ERROR_FILE_TOO_LARGE);
      EXPECT_EQ(std::string(e.what()), "The draft " + c.refusal);
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_THAT(listFolder(dir_), ::testing::IsEmpty());
    testsupport::writeFile(file, "\xEF\xBB\xBF" + text);
    try {
      ReadDraftFile(file, kLimit);
      ADD_FAILURE() << "loaded";
    } catch (const FileError& e) {
      EXPECT_EQ(e.Win32Error(), ERROR_FILE_TOO_LARGE);
      EXPECT_EQ(std::string(e.what()), "The draft \"" + file.string() + "\" " + c.refusal);
    }
  }
  // The size is judged before reading: a sparse file of 4 GiB is refused at once, unread.
  // (The Windows C++ library cannot make one; draft_files_windows_test.cpp makes it there.)
#ifndef _WIN32
  const fs::path sparse = dir_ / "sparse.tender";
  testsupport::writeFile(sparse, "");
  fs::resize_file(sparse, 4ull << 30);
  EXPECT_THROW(ReadDraftFile(sparse, kLimit), FileError);
#endif
  // Without a limit nothing changes.
  EXPECT_EQ(ReadDraftFile(file), std::string(3 * kLimit - 3, 'd'));
}

// ---- Leftovers of killed saves ----
#ifndef _WIN32

TEST_F(DraftSaveTest, TheNextSaveRemovesTemporaryFilesOfKilledSaves) {
  const fs::path file = dir_ / "offer.tender";
  WriteDraftFile(file, "v1");
  // Each save cleans before it starts, so one killed save after another leaves one file.
  for (int i = 0; i < 3; ++i) SaveInChild::Start(file).Kill();
  // Another draft's leftover, and files that only look alike, are not this draft's.
  SaveInChild::Start(dir_ / "other.tender").Kill();
  testsupport::writeFile(dir_ / ".offer.tender.notes.tmp", "mine");
  testsupport::writeFile(dir_ / ".offer.tender.0123456789AB.tmp", "upper-case hex: not ours");
  ASSERT_EQ(temporaryFiles(dir_).size(), 4u);

  WriteDraftFile(file, "v2");
  EXPECT_EQ(testsupport::readFile(file), "\xEF\xBB\xBFv2");
  std::vector<std::string> left = temporaryFiles(dir_);
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0], ".offer.tender.0123456789AB.tmp");
  EXPECT_EQ(left[1], ".offer.tender.notes.tmp");
  EXPECT_EQ(left[2].rfind(".other.tender.", 0), 0u);
}

// A save under way holds its temporary file locked: another save of the same draft leaves it
// alone, and the first save still completes.
TEST_F(DraftSaveTest, ATemporaryFileOfALiveSaveIsLeftAlone) {
  const fs::path file = dir_ / "offer.tender";
  SaveInChild live = SaveInChild::Start(file);
  ASSERT_EQ(temporaryFiles(dir_).size(), 1u);
  WriteDraftFile(file, "from the parent");
  EXPECT_EQ(RemoveStaleTemporaryFiles(file), 0u);
  EXPECT_EQ(temporaryFiles(dir_).size(), 1u);
  EXPECT_EQ(live.Finish(), 0);
  EXPECT_EQ(testsupport::readFile(file), std::string(200000, 'p'));
  EXPECT_TRUE(temporaryFiles(dir_).empty());

  // Once its process is gone, the same kind of file is a leftover.
  SaveInChild::Start(file).Kill();
  EXPECT_EQ(RemoveStaleTemporaryFiles(file), 1u);
  EXPECT_TRUE(temporaryFiles(dir_).empty());
}

// ---- Attachments ----

class AttachmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_ = testsupport::freshDir("drive-c");
    // Maps drive C to the test folder, so C:\offer.pdf means offer.pdf in drive_. The letter is
    // given in lower case here and in upper case in the paths, and E stays unmapped.
    setenv("BIDHAVEN_DRIVES", ("c=" + drive_.string()).c_str(), 1);
    testsupport::writeFile(drive_ / "offer.pdf", "12345");
    fs::create_directories(drive_ / "folder");
  }
  fs::path drive_;
};

TEST_F(AttachmentTest, SizesAreRefreshedAndMinusOneWhereNoFileIs) {
  EXPECT_EQ(RefreshAttachmentInfos("[]"), "[]");
  testsupport::writeFile(drive_ / "deleted.pdf", "x");
  fs::remove(drive_ / "deleted.pdf");
  const std::string native = (drive_ / "offer.pdf").string();
  std::string in = R"([{"Path":"C:\\offer.pdf","Size":0},{"Path":"C:\\deleted.pdf","Size":9},)"
                   R"({"Path":"C:\\folder","Size":9},{"Path":"E:\\unmapped.pdf","Size":9},)"
                   R"({"Path":")" + native + R"(","Size":1,"Extra":true}])";
  // Elements keep their order and their Path text, whether Windows or native. A deleted file, a
  // folder and an unmapped drive each give -1 instead of an error, old sizes are replaced, and the
  // unknown member Extra is dropped.
  EXPECT_EQ(RefreshAttachmentInfos(in),
            R"([{"Path":"C:\\offer.pdf","Size":5},{"Path":"C:\\deleted.pdf","Size":-1},)"
            R"({"Path":"C:\\folder","Size":-1},{"Path":"E:\\unmapped.pdf","Size":-1},)"
            R"({"Path":")" + native + R"(","Size":5}])");
}

TEST_F(AttachmentTest, TheWholeCallFailsOnANullOrInvalidElement) {
  // Covers a wrong outermost value, a null element, a Path that is null, missing, empty or holds a
  // forbidden character, and JSON that is cut off. A good first element does not save the call.
  const char* cases[] = {
      "null",
      "{\"Path\":\"C:\\\\offer.pdf\"}",
      "[{\"Path\":\"C:\\\\offer.pdf\",\"Size\":0},null]",
      "[{\"Path\":\"C:\\\\offer.pdf\",\"Size\":0},{\"Path\":null,\"Size\":0}]",
      "[{\"Size\":0}]",
      "[{\"Path\":\"\",\"Size\":0}]",
      "[{\"Path\":\"C:\\\\a|b.pdf\",\"Size\":0}]",
      "[{\"Path\":\"C:\\\\a\\u0001.pdf\",\"Size\":0}]",
      "[{\"Path\":\"C:\\\\offer.pdf\"",
  };
  for (const char* json : cases) EXPECT_ANY_THROW(RefreshAttachmentInfos(json)) << json;
}

// The file dialog returns native names that Windows would refuse: they are sized like any
// other. " < > | stay refused in Windows paths; control characters everywhere.
TEST_F(AttachmentTest, NativeNamesMayHoldWhatWindowsNamesMayNot) {
  const std::string odd = "Offer \"final\" <v2> a|b.pdf";
  testsupport::writeFile(drive_ / odd, "123");
  struct Case {
    std::string path;
    bool valid;
  };
  // Apart from the odd file, none of these exist, and the valid ones still must not throw: a
  // missing file is a matter of size, not of an invalid path.
  const Case cases[] = {
      {(drive_ / odd).string(), true},
      {(drive_ / "x>y.pdf").string(), true},
      {"relative<name>.pdf", true},
      {"C:\\" + odd, false},
      {"C:/x>y.pdf", false},
      {"c:x|y.pdf", false},
      {"/tmp/a\\b|c.pdf", false},  // a backslash makes it a Windows path
      {(drive_ / "tab\there.pdf").string(), false},
      {(drive_ / "esc\x1b.pdf").string(), false},
  };
  for (const Case& c : cases) {
    // Serialized instead of pasted together, because the quotes, backslashes and control
    // characters in these paths need JSON escapes.
    const std::string json = JavaScriptSerializer().Serialize(
        Entities::RecordArray<Entities::AttachementInfo>{Entities::AttachementInfo{c.path, 0}});
    if (c.valid) {
      EXPECT_NO_THROW(RefreshAttachmentInfos(json)) << c.path;
    } else {
      EXPECT_THROW(RefreshAttachmentInfos(json), FileError) << c.path;
    }
  }
  const std::string native = (drive_ / odd).string();
  EXPECT_EQ(AttachmentSize(native), 3);
  // The length 12 keeps the NUL and the text after it; without it the string would end at /tmp/a
  // and be a valid path.
  EXPECT_THROW(CheckAttachmentPath(std::string("/tmp/a\0b.pdf", 12)), FileError);  // NUL
}

TEST_F(AttachmentTest, AChosenFileIsDescribedWithItsLength) {
  const std::string native = (drive_ / "offer.pdf").string();
  auto info = DescribeChosenFile(native);
  EXPECT_EQ(info.Path, native);
  EXPECT_EQ(info.Size, 5);
  EXPECT_THROW(DescribeChosenFile((drive_ / "folder").string()), FileError);
  EXPECT_THROW(DescribeChosenFile((drive_ / "gone").string()), FileError);
}
#endif  // !_WIN32

}  // namespace
