/*
 * Checks the Windows error layer in two halves: FormatMessageW turning codes into English system
 * texts, and the mapping from errno values to Windows codes. The text tests mostly go through one
 * helper that lets the call allocate the buffer, copies the text and frees it. Failing calls are
 * checked by their zero result together with GetLastError, which has to be read before another
 * call replaces it. The last test uses real failed opens, because errno alone cannot tell a
 * missing file from a missing folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "platform/win/errors.h"
#include "platform/win/wintypes.h"
#include "test_support.h"

namespace {

// With the allocate flag the buffer argument is really the address of a pointer. Ignoring inserts
// leaves placeholders such as "%1" in the text, which the ERROR_BAD_EXE_FORMAT row relies on,
// since no arguments are passed.
constexpr DWORD kSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;

// The bootstrapper's way: system text in a buffer the system allocates, LocalFree after.
std::u16string systemText(DWORD code, DWORD lang = 0) {
  WCHAR* buf = nullptr;
  DWORD n = FormatMessageW(kSystem, nullptr, code, lang, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  // The returned length excludes the terminator, so buf[n] below is the closing NUL. A failed
  // lookup becomes an empty string.
  std::u16string s = n ? std::u16string(buf, n) : std::u16string();
  if (n) {
    EXPECT_EQ(buf[n], u'\0');
  }
  // This also runs after a failed lookup, when buf is still null. It must leave the last error
  // alone, because a later test reads GetLastError after this helper returns.
  LocalFree(buf);
  return s;
}

struct TextCase {
  DWORD code;
  const char16_t* text;
};

// GoogleTest finds this function by argument-dependent lookup and prints the code in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* os) { *os << "code 0x" << std::hex << c.code; }

class SystemTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(SystemTexts, AreWindowsEnglishTextsEndingWithCrLf) {
  const auto& c = GetParam();
  EXPECT_EQ(systemText(c.code), c.text);
  // Plain Win32 codes fit in 16 bits and are tried again in HRESULT form: 2 becomes 0x80070002 and
  // must give the same text. E_FAIL and RPC_E_DISCONNECTED are HRESULTs already and skip this
  // step.
  if (c.code != 0 && c.code < 0x10000) {
    EXPECT_EQ(systemText(static_cast<DWORD>(HRESULT_FROM_WIN32(c.code))), c.text) << "HRESULT form of " << c.code;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, SystemTexts,
    ::testing::Values(TextCase{ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified.\r\n"},
                      TextCase{ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified.\r\n"},
                      TextCase{ERROR_ACCESS_DENIED, u"Access is denied.\r\n"},
                      TextCase{ERROR_DISK_FULL, u"There is not enough space on the disk.\r\n"},
                      TextCase{ERROR_RESOURCE_TYPE_NOT_FOUND,
                               u"The specified resource type cannot be found in the image file.\r\n"},
                      TextCase{ERROR_RESOURCE_NAME_NOT_FOUND,
                               u"The specified resource name cannot be found in the image file.\r\n"},
                      TextCase{ERROR_BAD_EXE_FORMAT, u"%1 is not a valid Win32 application.\r\n"},
                      TextCase{static_cast<DWORD>(E_FAIL), u"Unspecified error\r\n"},
                      TextCase{static_cast<DWORD>(RPC_E_DISCONNECTED),
                               u"The object invoked has disconnected from its clients.\r\n"}),
    [](const auto& info) { return "Code" + std::to_string(info.param.code); });

TEST(FormatMessage, UnknownCodeGivesZeroSoCallersUseTheirOwnText) {
  for (DWORD code : {DWORD{0x4711}, DWORD{0x80071234}, DWORD{0xDEADBEEF}}) {
    WCHAR* buf = nullptr;
    // Clearing the last error first ensures that the value checked below was set by this call.
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(kSystem, nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr), 0u) << code;
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    // The pointer stays null on failure, so the caller has nothing to free.
    EXPECT_EQ(buf, nullptr);
  }
  EXPECT_TRUE(platform::systemMessage(0x4711).empty());
}

TEST(FormatMessage, CallerBufferAndLanguageRules) {
  constexpr DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const std::u16string text = u"Access is denied.\r\n";
  // The text has 19 characters with its CR and LF. A size of 20 therefore just holds it with the
  // NUL, and a size of 19 fails without returning a partial count.
  WCHAR buf[64];
  // Exactly large enough (text + NUL), and one too small.
  EXPECT_EQ(FormatMessageW(flags, nullptr, 5, 0, buf, static_cast<DWORD>(text.size() + 1), nullptr), text.size());
  EXPECT_EQ(std::u16string(buf), text);
  EXPECT_EQ(FormatMessageW(flags, nullptr, 5, 0, buf, static_cast<DWORD>(text.size()), nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // English and the default languages answer; another language has no texts.
  EXPECT_EQ(systemText(5, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), text);
  EXPECT_EQ(systemText(5, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)), text);
  EXPECT_EQ(systemText(5, 0x0407), u"");
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);
  // No line breaks when the width mask asks for none.
  EXPECT_EQ(FormatMessageW(flags | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, 5, 0, buf, 64, nullptr), 17u);
  // Without the CR and LF, 17 of the 19 characters remain.
  EXPECT_EQ(std::u16string(buf), u"Access is denied.");
  // Message sources other than the system are not served.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, u"x", 0, 0, buf, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Several errno values share one Windows code, such as EACCES and EPERM, or ENOSPC and EDQUOT, so
// the mapping cannot be reversed.
TEST(ErrnoMapping, MatchesWindowsCodes) {
  struct Case {
    int err;
    DWORD expected;
  } cases[] = {
      {0, ERROR_SUCCESS},          {ENOENT, ERROR_FILE_NOT_FOUND},    {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED}, {EPERM, ERROR_ACCESS_DENIED},    {EEXIST, ERROR_ALREADY_EXISTS},
      {ENOSPC, ERROR_DISK_FULL},   {EDQUOT, ERROR_DISK_FULL},         {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EBADF, ERROR_INVALID_HANDLE}, {EINVAL, ERROR_INVALID_PARAMETER}, {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
      {ENOTEMPTY, ERROR_DIR_NOT_EMPTY}, {EROFS, ERROR_WRITE_PROTECT}, {ENOEXEC, ERROR_BAD_EXE_FORMAT},
      {EHOSTDOWN, ERROR_GEN_FAILURE},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::win32ErrorFromErrno(c.err), c.expected) << "errno " << c.err;
}

// Both opens fail with ENOENT. Only the path passed along with errno lets the mapping see that in
// the second case the parent folder is missing too.
TEST(ErrnoMapping, MissingFolderIsPathNotFoundAsOnWindows) {
  auto dir = testsupport::freshDir("errno");
  auto missingFile = dir / "nothing.txt";
  auto missingFolder = dir / "no-such-folder" / "nothing.txt";
  for (const auto& [path, expected] : {std::pair{missingFile, ERROR_FILE_NOT_FOUND},
                                       std::pair{missingFolder, ERROR_PATH_NOT_FOUND}}) {
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(fd, -1);
    EXPECT_EQ(platform::win32ErrorFromErrno(errno, path), expected) << path;
  }
}

}  // namespace
