/*
 * Checks how Windows paths, drive letters and special folders land on the native file system.
 * Drive letters come from the BIDHAVEN_DRIVES variable and from a "drives" file in the machine
 * configuration folder, and every translated path depends on that shared state, so the tests set
 * and clear it around their calls. Paths that have no native place are sent below /dev/null, where
 * nothing can be opened or created. The folder tests compare the Win32 calls with the platform's
 * own location functions, including their size and return code rules.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <filesystem>
#include <string>

#include "platform/win/errors.h"
#include "platform/win/locations.h"
#include "platform/win/paths.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

struct PathCase {
  const char16_t* windows;
  const char* native;
};

// Failure messages show the expected native path, which is plain narrow text.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.native; }

class ToNativePath : public ::testing::TestWithParam<PathCase> {
 protected:
  // Entries are separated by semicolons. Letters match in either case and spaces around a target
  // are dropped. The "q" entry is ignored because its target is not absolute, and "bogus" because
  // it has no "=".
  void SetUp() override { setenv("BIDHAVEN_DRIVES", "d=/srv/logs; E=/mnt/e ;q=relative/ignored;bogus", 1); }
  // The variable belongs to the whole process, so it is cleared to keep these drives out of later
  // tests.
  void TearDown() override { unsetenv("BIDHAVEN_DRIVES"); }
};

// For a mapped drive the rest of the path is appended to the target: "d:\logs" with d at /srv/logs
// gives /srv/logs/logs. Unmapped letters and network shares keep their parts below /dev/null, so
// the original location can still be read from the result.
TEST_P(ToNativePath, TranslatesWindowsForms) {
  const auto& c = GetParam();
  EXPECT_EQ(platform::toNativePath(std::u16string_view(c.windows)), fs::path(c.native));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToNativePath,
    ::testing::Values(PathCase{u"d:\\logs", "/srv/logs/logs"},                 // mapped drive
                      PathCase{u"D:\\logs\\a b\\x.zip", "/srv/logs/logs/a b/x.zip"},
                      PathCase{u"d:/mixed\\seps", "/srv/logs/mixed/seps"},
                      PathCase{u"e:\\", "/mnt/e"},                               // letter case, spaces trimmed
                      PathCase{u"d:relative", "/srv/logs/relative"},             // no per-drive folder
                      PathCase{u"\\\\?\\d:\\long", "/srv/logs/long"},
                      PathCase{u"c:\\Offers\\price.pdf", "/dev/null/unmapped-drive-c/Offers/price.pdf"},
                      PathCase{u"q:\\x", "/dev/null/unmapped-drive-q/x"},        // relative target ignored
                      PathCase{u"\\\\server\\share\\f", "/dev/null/unc/server/share/f"},
                      PathCase{u"/usr/share/doc", "/usr/share/doc"},             // native absolute
                      PathCase{u"\\tmp\\x", "/tmp/x"},
                      PathCase{u"sub\\dir\\file.txt", "sub/dir/file.txt"},       // relative stays relative
                      PathCase{u"Grüße\\€.txt", "Grüße/€.txt"},
                      PathCase{u"", ""}),
    [](const auto& info) { return testsupport::caseName(std::u16string(info.param.windows)); });

TEST(DriveMapping, FileAndEnvironmentWithEnvironmentWinning) {
  auto target = testsupport::freshDir("drive-d");
  // The file takes one mapping per line, allows spaces around "=" and skips lines starting with
  // "#".
  testsupport::writeFile(platform::machineConfigDir() / "drives",
                         "# drive letters\nd = " + target.string() + "\nf=/from/file\n");
  // The two sources are merged letter by letter. Only f is replaced by the variable, while d still
  // comes from the file, which leaves two drives.
  setenv("BIDHAVEN_DRIVES", "f=/from/env", 1);
  auto drives = platform::driveMappings();
  EXPECT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives['d'], target);
  EXPECT_EQ(drives['f'], "/from/env");
  unsetenv("BIDHAVEN_DRIVES");

  // A configured drive is a real folder: the diagnostic-copy pattern finds and writes it.
  fs::path logs = platform::toNativePath(u"d:\\logs");
  fs::create_directories(logs);
  // The upper-case letter must reach the same folder that was created through the lower-case one.
  testsupport::writeFile(platform::toNativePath(u"D:\\logs\\package.zip"), "zip");
  EXPECT_EQ(testsupport::readFile(target / "logs" / "package.zip"), "zip");
}

TEST(DriveMapping, UnmappedDriveCannotBeReachedEvenByRoot) {
  unsetenv("BIDHAVEN_DRIVES");
  // A drives file left in the configuration folder could still map d, so both sources have to be
  // removed.
  fs::remove(platform::machineConfigDir() / "drives");
  // The result lies below /dev/null. That is a device and not a folder, so the system refuses any
  // path through it whatever rights the caller has.
  fs::path logs = platform::toNativePath(u"d:\\logs");
  std::error_code ec;
  EXPECT_FALSE(fs::is_directory(logs, ec));
  EXPECT_FALSE(fs::create_directories(logs, ec));
  EXPECT_TRUE(ec);
  // Appending a name keeps it out of reach (no write to a relative or stray path).
  fs::path file = logs / "package.zip";
  // Even O_CREAT cannot make a file here. The open fails with ENOTDIR, which maps to
  // ERROR_PATH_NOT_FOUND.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(platform::win32ErrorFromErrno(errno, file), ERROR_PATH_NOT_FOUND);
}

// The separator itself is not part of the name: "c:x.txt" gives "x.txt", and a path ending in a
// separator gives an empty name.
TEST(FileNamePart, SplitsAtLastBackslashSlashOrDriveColon) {
  struct Case {
    const char16_t* path;
    const char16_t* name;
  } cases[] = {
      {u"C:\\Offers\\price.pdf", u"price.pdf"}, {u"/home/v/a.txt", u"a.txt"}, {u"dir\\sub/mixed.doc", u"mixed.doc"},
      {u"c:x.txt", u"x.txt"},                   {u"plain.txt", u"plain.txt"}, {u"dir\\", u""},
      {u"", u""},                               {u"\\\\srv\\share\\Ωmega.pdf", u"Ωmega.pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::fileNamePart(std::u16string_view(c.path)), c.name);
  }
  // The narrow overload must return multi-byte UTF-8 characters whole, also directly after a drive
  // colon.
  EXPECT_EQ(platform::fileNamePart(std::string_view("C:\\Übersicht\\Grüße.pdf")), "Grüße.pdf");
  EXPECT_EQ(platform::fileNamePart(std::string_view("d:€.txt")), "€.txt");
}

TEST(KnownFolders, MapToLocationsUnderTheRoot) {
  WCHAR buf[MAX_PATH];
  auto wide = [](const fs::path& p) {
    std::string s = p.string();
    return std::u16string(s.begin(), s.end());  // the test root is ASCII
  };
  // LocalAppData does not exist yet in a fresh root: the path comes back with S_FALSE.
  ASSERT_FALSE(fs::exists(platform::userDataHome()));
  // This has to run before the call with the create flag. S_FALSE is still a success code, and the
  // buffer is filled although the folder is missing.
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf), S_FALSE);
  EXPECT_EQ(std::u16string(buf), wide(platform::userDataHome()));
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, buf), S_OK);
  EXPECT_TRUE(fs::is_directory(platform::userDataHome()));

  // The folder is created first so that both calls can answer S_OK. The two ids lead to the same
  // place.
  fs::create_directories(platform::programFilesDir());
  for (int csidl : {CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILESX86}) {
    EXPECT_EQ(SHGetFolderPathW(nullptr, csidl, nullptr, 0, buf), S_OK);
    EXPECT_EQ(std::u16string(buf), wide(platform::programFilesDir()));
  }
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x0005 /* CSIDL_PERSONAL: not served */, nullptr, 0, buf), E_INVALIDARG);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, nullptr), E_INVALIDARG);
}

TEST(KnownFolders, TempPathHasTrailingSeparatorAndExists) {
  const std::string expected = platform::tempDir().string() + "/";
  // The result counts differently in the two outcomes: a buffer that is too small gives the needed
  // size with the NUL, a successful call the length without it. For a path of 10 characters that
  // is 11 and then 10, so a caller detects failure by a result larger than its buffer.
  DWORD needed = GetTempPathW(0, nullptr);
  EXPECT_EQ(needed, expected.size() + 1);  // with the NUL

  // The filler shows whether a call that fails for lack of space touched the buffer.
  WCHAR small[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(GetTempPathW(4, small), needed);
  EXPECT_EQ(small[0], u'x');  // nothing written

  WCHAR buf[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, buf);
  ASSERT_EQ(n, expected.size());
  EXPECT_EQ(std::u16string(buf), std::u16string(expected.begin(), expected.end()));
  EXPECT_TRUE(fs::is_directory(platform::tempDir()));
  EXPECT_EQ(platform::tempDir(), testsupport::root() / "tmp");
}

}  // namespace
