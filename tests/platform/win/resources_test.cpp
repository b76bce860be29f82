/*
 * Checks resource lookup, version information and module handling against a small resource module,
 * the test program itself and the platform library, which stands for a module without resources.
 * The fixture loads the module for each of its tests, and the helpers turn what a lookup finds
 * into plain strings that can be compared with the source files. The version tests work on files
 * instead, and use an environment variable set by the module's constructor to prove that no code
 * ran. Failure cases compare the last-error code as well as the result, so a failing call must be
 * followed at once by its GetLastError check. The last test runs the resource compiler on bad
 * descriptions.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win/resources.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Widens byte by byte, so a multi-byte UTF-8 character would come out as several wrong units.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }  // ASCII paths

// The length has to come from SizeofResource, since LockResource gives only a pointer and the data
// may hold NULs. The result is a copy and does not depend on the module staying loaded.
std::string bytesOf(HMODULE module, HRSRC res) {
  const void* p = LockResource(LoadResource(module, res));
  return std::string(static_cast<const char*>(p), SizeofResource(module, res));
}

// Copies the value out because fields need not be aligned for T: the first size field of an icon
// group is a DWORD at offset 14. The caller must make sure that offset plus sizeof(T) lies within
// the string.
template <typename T>
T at(const std::string& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

// A module without resources: the platform library itself.
HMODULE platformLibrary() {
  // The address of a function inside the library is enough to find its module. The check below is
  // an EXPECT because ASSERT macros cannot be used in a function that returns a value.
  HMODULE h = platform::moduleHandleOf(reinterpret_cast<const void*>(&FindResourceW));
  EXPECT_NE(h, nullptr);
  return h;
}

// Each test gets its own fixture object, hence its own load and release. When the ASSERT in SetUp
// fails, GoogleTest skips the test body but still runs TearDown, then with a null module_.
class ModuleResources : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryW(wide(WIN_TEST_RESMODULE).c_str());
    ASSERT_NE(module_, nullptr) << GetLastError();
  }
  void TearDown() override { EXPECT_TRUE(FreeLibrary(module_)); }
  HMODULE module_ = nullptr;
};

// String tables are stored in blocks of 16 ids. Id 100 is slot 4 of the block that starts at 96,
// 101 is the slot after it, 117 is slot 5 of the block at 112, and 4095 is slot 15 of the block at
// 4080. The cases thus cover neighbours, another block and a block's last slot.
TEST_F(ModuleResources, LoadStringFromModuleAndProgram) {
  struct Case {
    HMODULE module;
    UINT id;
    std::u16string text;
  } cases[] = {
      {module_, 100, u"Ocxgate"},
      {module_, 101, u"second of the block"},
      {module_, 117, u"Grüße € Ωmega 𝄞"},  // a surrogate pair counts two
      {module_, 4095, u"last id of its block"},
      {nullptr, 104, u"Setup.msi"},  // the test program's own table
      {GetModuleHandleW(nullptr), 105, u"setup.exe"},
  };
  for (const auto& c : cases) {
    WCHAR buf[64];
    // The result counts UTF-16 units without the NUL. For id 117 it is 16: 14 units up to the last
    // space and 2 for the final character.
    EXPECT_EQ(LoadStringW(c.module, c.id, buf, 64), static_cast<int>(c.text.size())) << c.id;
    EXPECT_EQ(std::u16string(buf), c.text) << c.id;
    // Buffer size 0: a read-only pointer to the text (not NUL-terminated) and its length.
    const WCHAR* direct = nullptr;
    // With size 0 the buffer argument is taken as the address of a pointer to fill, hence the
    // cast.
    int n = LoadStringW(c.module, c.id, reinterpret_cast<LPWSTR>(&direct), 0);
    // Must stop the test on a mismatch, because the next line reads n units from text that has no
    // terminator.
    ASSERT_EQ(n, static_cast<int>(c.text.size()));
    EXPECT_EQ(std::u16string(direct, n), c.text);
  }
}

TEST_F(ModuleResources, LoadStringTruncatesAndReportsMissingStrings) {
  // Filled with a visible character so that a missing terminator would show in the comparison.
  WCHAR buf[4] = {u'x', u'x', u'x', u'x'};
  // Four units hold three characters and the NUL, so "Ocxgate" is cut to "Ocx" and the result is
  // the length after cutting.
  EXPECT_EQ(LoadStringW(module_, 100, buf, 4), 3);
  EXPECT_EQ(std::u16string(buf), u"Ocx");
  // One unit has room for the NUL only. The result is 0 although the string exists, so 0 alone
  // does not mean that a string is missing.
  EXPECT_EQ(LoadStringW(module_, 100, buf, 1), 0);
  EXPECT_EQ(buf[0], u'\0');

  struct Case {
    HMODULE module;
    UINT id;
    DWORD error;
  } missing[] = {
      {module_, 102, ERROR_RESOURCE_NAME_NOT_FOUND},   // empty slot of an existing block
      {module_, 5000, ERROR_RESOURCE_NAME_NOT_FOUND},  // no such block
      {platformLibrary(), 100, ERROR_RESOURCE_DATA_NOT_FOUND},
  };
  for (const auto& c : missing) {
    // Clears the code first, so that the check below cannot pass on one left by an earlier round.
    SetLastError(0);
    EXPECT_EQ(LoadStringW(c.module, c.id, buf, 4), 0) << c.id;
    EXPECT_EQ(GetLastError(), c.error) << c.id;
  }
}

TEST_F(ModuleResources, LargeBlobIsReadInPlaceFromTheModule) {
  const std::string expected = testsupport::readFile(WIN_TEST_BLOB);
  // The size, 3145733, is not a multiple of 4 or 8, so a size rounded up for alignment would be
  // noticed.
  ASSERT_EQ(expected.size(), 3u * 1024 * 1024 + 5);
  // The three spellings must find the same resource: type names are compared without regard to
  // case.
  for (const char16_t* type : {u"SETUP", u"setup", u"Setup"}) {
    HRSRC res = FindResourceW(module_, MAKEINTRESOURCEW(131), type);
    ASSERT_NE(res, nullptr) << GetLastError();
    EXPECT_EQ(SizeofResource(module_, res), expected.size());
    const void* data = LockResource(LoadResource(module_, res));
    EXPECT_EQ(std::memcmp(data, expected.data(), expected.size()), 0);
    // Not a copy: the bytes lie in the module's own image.
    EXPECT_EQ(platform::moduleHandleOf(data), module_);
    // FALSE is the success result of FreeResource.
    EXPECT_FALSE(FreeResource(LoadResource(module_, res)));
  }
  // "#131" names the id 131, as on Windows.
  EXPECT_NE(FindResourceW(module_, u"#131", u"SETUP"), nullptr);
}

TEST_F(ModuleResources, NotFoundCarriesTheWindowsLastError) {
  struct Case {
    HMODULE module;
    LPCWSTR type;
    LPCWSTR name;
    DWORD error;
  } cases[] = {
      {module_, u"SETUPX", MAKEINTRESOURCEW(131), ERROR_RESOURCE_TYPE_NOT_FOUND},
      {module_, RT_RCDATA, MAKEINTRESOURCEW(1), ERROR_RESOURCE_TYPE_NOT_FOUND},
      {module_, u"SETUP", MAKEINTRESOURCEW(132), ERROR_RESOURCE_NAME_NOT_FOUND},
      {module_, u"SETUP", u"Setup.msi", ERROR_RESOURCE_NAME_NOT_FOUND},
      {module_, u"REGISTRY", MAKEINTRESOURCEW(1), ERROR_RESOURCE_NAME_NOT_FOUND},
      {nullptr, u"SETUP", MAKEINTRESOURCEW(131), ERROR_RESOURCE_NAME_NOT_FOUND},  // the program has only 130
      {platformLibrary(), u"SETUP", MAKEINTRESOURCEW(131), ERROR_RESOURCE_DATA_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    // The table lists type before name, but FindResourceW takes the name first; FindResourceExW
    // below takes the type first.
    EXPECT_EQ(FindResourceW(c.module, c.name, c.type), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Type and name exist here, as the blob test shows, so only the language can fail. 0x0407 is
  // 1031, the language under which id 130 does have an entry.
  EXPECT_EQ(FindResourceExW(module_, u"SETUP", MAKEINTRESOURCEW(131), 0x0407), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);
  EXPECT_EQ(SizeofResource(module_, nullptr), 0u);
  EXPECT_EQ(LoadResource(module_, nullptr), nullptr);
}

TEST_F(ModuleResources, LanguagesNamedResourcesAndText) {
  // Without a language the neutral one wins; each language can be asked for.
  EXPECT_EQ(bytesOf(module_, FindResourceW(module_, MAKEINTRESOURCEW(130), u"SETUP")), "neutral");
  EXPECT_EQ(bytesOf(module_, FindResourceExW(module_, u"SETUP", MAKEINTRESOURCEW(130), 1031)), "german");
  EXPECT_EQ(bytesOf(module_, FindResourceW(module_, u"SCRIPT", u"registry")), "HKCR { NoRemove CLSID }");
  // Same type and id as above but other bytes: the module argument decides which resources are
  // searched.
  EXPECT_EQ(bytesOf(nullptr, FindResourceW(nullptr, MAKEINTRESOURCEW(130), u"SETUP")), "launcher bytes");
}

TEST_F(ModuleResources, BitmapIsTheDibWithoutFileHeader) {
  HRSRC res = FindResourceW(module_, MAKEINTRESOURCEW(106), RT_BITMAP);
  ASSERT_NE(res, nullptr);
  std::string dib = bytesOf(module_, res);
  std::string file = testsupport::readFile(fs::path(WIN_TEST_DATA_DIR) / "toolbox.bmp");
  // A .bmp file begins with a 14-byte file header, which the resource form leaves out.
  EXPECT_EQ(dib, file.substr(14));
  EXPECT_EQ(at<DWORD>(dib, 0), 40u);  // BITMAPINFOHEADER
  EXPECT_EQ(at<LONG>(dib, 4), 16);
  EXPECT_EQ(at<LONG>(dib, 8), 16);
  EXPECT_EQ(at<WORD>(dib, 14), 4);    // 16 colours
}

TEST_F(ModuleResources, IconGroupNamesItsImages) {
  std::string ico = testsupport::readFile(fs::path(WIN_TEST_DATA_DIR) / "app.ico");
  std::string group = bytesOf(module_, FindResourceW(module_, MAKEINTRESOURCEW(107), RT_GROUP_ICON));
  // A group is a 6-byte header and 14 bytes for each image, here 34 in all. The reads below rely
  // on this size.
  ASSERT_EQ(group.size(), 6u + 2 * 14);
  EXPECT_EQ(at<WORD>(group, 2), 1);  // icons
  ASSERT_EQ(at<WORD>(group, 4), 2);
  for (size_t i = 0; i < 2; ++i) {
    // Group entries take 14 bytes but .ico entries 16, because the file ends each entry with a
    // 4-byte data offset where the group has a 2-byte resource id. For the second image g is 20
    // and f is 22.
    size_t g = 6 + 14 * i, f = 6 + 16 * i;
    EXPECT_EQ(static_cast<uint8_t>(group[g]), i == 0 ? 16 : 32);  // width
    DWORD size = at<DWORD>(group, g + 8);
    WORD id = at<WORD>(group, g + 12);
    HRSRC image = FindResourceW(module_, MAKEINTRESOURCEW(id), RT_ICON);
    ASSERT_NE(image, nullptr);
    // Finds the image by the id from the group and compares it with the bytes at the file's own
    // offset. This needs the group to keep the order of the .ico file.
    EXPECT_EQ(bytesOf(module_, image), ico.substr(at<DWORD>(ico, f + 12), size));
  }
}

TEST_F(ModuleResources, ManifestExecutionLevel) {
  auto module = platform::requestedExecutionLevel(module_);
  ASSERT_TRUE(module);
  EXPECT_EQ(module->level, "asInvoker");
  EXPECT_FALSE(module->uiAccess);
  auto program = platform::requestedExecutionLevel(nullptr);
  ASSERT_TRUE(program);
  EXPECT_EQ(program->level, "requireAdministrator");
  // A module without resources gives an empty result, not a default level.
  EXPECT_FALSE(platform::requestedExecutionLevel(platformLibrary()));
}

// Asks for the size first, then fills a buffer of just that size. The handle starts at 1 so that
// the check for 0 proves the call wrote it.
std::vector<uint8_t> versionBlock(const std::string& path) {
  DWORD handle = 1;
  DWORD size = GetFileVersionInfoSizeW(wide(path).c_str(), &handle);
  EXPECT_GT(size, 0u) << GetLastError();
  EXPECT_EQ(handle, 0u);
  std::vector<uint8_t> block(size);
  EXPECT_TRUE(GetFileVersionInfoW(wide(path).c_str(), 0, size, block.data()));
  return block;
}

// Returns "(none)" for a missing key, which keeps it apart from a key whose value is empty: there
// len is 1, the NUL alone, and the result is an empty string.
std::u16string queryText(const std::vector<uint8_t>& block, const char16_t* key) {
  void* p = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(block.data(), key, &p, &len)) return u"(none)";
  EXPECT_GT(len, 0u);
  const auto* text = static_cast<const char16_t*>(p);
  EXPECT_EQ(text[len - 1], u'\0');  // the length counts the NUL
  return std::u16string(text, len - 1);
}

TEST(VersionInfo, PluginMimeTypeReadFromTheFileWithoutLoadingIt) {
  // Fixture tests run earlier in the same process load the module, and its constructor sets this
  // variable. Without clearing it the check below would fail because of them.
  unsetenv("WIN_TEST_RESMODULE_LOADED");
  auto block = versionBlock(WIN_TEST_RESMODULE);
  EXPECT_EQ(std::getenv("WIN_TEST_RESMODULE_LOADED"), nullptr) << "reading the version ran the module's code";

  void* p = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &p, &len));
  ASSERT_EQ(len, sizeof(VS_FIXEDFILEINFO));
  VS_FIXEDFILEINFO fixed;
  std::memcpy(&fixed, p, sizeof fixed);
  EXPECT_EQ(fixed.dwSignature, VS_FFI_SIGNATURE);
  // Each version DWORD holds two 16-bit parts, the higher one first: 0x00010000 and 0x00000001
  // together read 1.0.0.1.
  EXPECT_EQ(fixed.dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed.dwFileVersionLS, 0x00000001u);
  EXPECT_EQ(fixed.dwProductVersionLS, 0x00000001u);
  EXPECT_EQ(fixed.dwFileType, VFT_DLL);
  EXPECT_EQ(fixed.dwFileOS, VOS_NT_WINDOWS32);

  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &p, &len));
  ASSERT_EQ(len, 4u);
  WORD translation[2];
  std::memcpy(translation, p, sizeof translation);
  // Language and code page, written as hex digits one after the other, form the table name
  // "040904e4" used in the queries below.
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 0x04e4);

  EXPECT_EQ(queryText(block, u"\\StringFileInfo\\040904e4\\MIMEType"), u"application/kelbidhaven-plugin");
  // Every part of the path matches without regard to case.
  EXPECT_EQ(queryText(block, u"\\stringfileinfo\\040904E4\\mimetype"), u"application/kelbidhaven-plugin");
  EXPECT_EQ(queryText(block, u"\\StringFileInfo\\040904e4\\Comments"), u"");
  EXPECT_EQ(queryText(block, u"\\StringFileInfo\\040904e4\\FileExtents"), u"(none)");
  // Reads the code left by the query just above, so no other call that may set it can come between
  // them.
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(queryText(block, u"\\StringFileInfo\\040904b0\\MIMEType"), u"(none)");
}

TEST(VersionInfo, OfTheProgramItself) {
  auto block = versionBlock(platform::moduleFileName(nullptr).string());
  void* p = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &p, &len));
  VS_FIXEDFILEINFO fixed;
  std::memcpy(&fixed, p, sizeof fixed);
  EXPECT_EQ(fixed.dwFileType, VFT_APP);
  EXPECT_EQ(fixed.dwFileVersionMS, 0x00020003u);
  EXPECT_EQ(fixed.dwFileVersionLS, 0x00040005u);
  EXPECT_EQ(fixed.dwProductVersionLS, 0u);
  EXPECT_EQ(queryText(block, u"\\StringFileInfo\\040904b0\\ProductName"), u"Bidhaven (Client Components)");
}

TEST(VersionInfo, DataFileHandleReadsResourcesWithoutRunningCode) {
  unsetenv("WIN_TEST_RESMODULE_LOADED");
  HMODULE data = LoadLibraryExW(wide(WIN_TEST_RESMODULE).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr) << GetLastError();
  EXPECT_EQ(std::getenv("WIN_TEST_RESMODULE_LOADED"), nullptr);
  WCHAR buf[32];
  EXPECT_EQ(LoadStringW(data, 100, buf, 32), 7);
  HRSRC blob = FindResourceW(data, MAKEINTRESOURCEW(131), u"SETUP");
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(SizeofResource(data, blob), 3u * 1024 * 1024 + 5);
  // The fixture's test finds this export in the loaded module; through a data file handle it must
  // stay out of reach.
  EXPECT_EQ(GetProcAddress(data, "win_test_resmodule_marker"), nullptr);
  EXPECT_EQ(platform::moduleFileName(data), fs::path(WIN_TEST_RESMODULE));
  EXPECT_TRUE(FreeLibrary(data));
}

// Damaged copies of the module: a clear error, never a crash.
TEST(VersionInfo, DamagedFilesGiveErrors) {
  const std::string good = testsupport::readFile(WIN_TEST_RESMODULE);
  // Start of the resource directory, found by its magic. The damaged cases patch at offsets from
  // here: the entry count at 8, an entry's own offset field at 32 and its data position at 64. A
  // change of that layout has to be followed here.
  const size_t dir = good.find("BHRSRC01");
  ASSERT_NE(dir, std::string::npos);
  // Works on a fresh copy of the good file, so each case has just one kind of damage. The patch
  // must lie within the file, as memcpy does not grow the string.
  auto patched = [&](size_t offset, const void* bytes, size_t n) {
    std::string s = good;
    std::memcpy(s.data() + offset, bytes, n);
    return s;
  };
  const uint32_t hugeCount = 0xFFFFFFFF;
  const uint64_t farData = 1ull << 40;
  const uint32_t badSelf = 7;
  struct Case {
    const char* what;
    std::string bytes;
    DWORD error;
  } cases[] = {
      {"empty", "", ERROR_BAD_EXE_FORMAT},
      {"text file", "just text, no module\n", ERROR_BAD_EXE_FORMAT},
      {"headers only", good.substr(0, 64), ERROR_BAD_EXE_FORMAT},
      {"cut in the middle", good.substr(0, good.size() / 2), ERROR_BAD_EXE_FORMAT},
      {"entry count too large", patched(dir + 8, &hugeCount, 4), ERROR_RESOURCE_DATA_NOT_FOUND},
      {"data outside", patched(dir + 32 + 32, &farData, 8), ERROR_RESOURCE_DATA_NOT_FOUND},
      {"entry offset wrong", patched(dir + 32, &badSelf, 4), ERROR_RESOURCE_DATA_NOT_FOUND},
      {"magic broken", patched(dir, "XXXXXXXX", 8), ERROR_RESOURCE_DATA_NOT_FOUND},
  };
  auto folder = testsupport::freshDir("damaged");
  for (const auto& c : cases) {
    auto path = folder / "module.so";
    testsupport::writeFile(path, c.bytes);
    DWORD handle;
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeW(wide(path.string()).c_str(), &handle), 0u) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    HMODULE data = LoadLibraryExW(wide(path.string()).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    // Opening as a data file may succeed or fail, depending on the damage. If it succeeds, the
    // lookup has to fail; if not, the error must be the bad-format one.
    if (data != nullptr) {
      EXPECT_EQ(FindResourceW(data, MAKEINTRESOURCEW(131), u"SETUP"), nullptr) << c.what;
      EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND) << c.what;
      FreeLibrary(data);
    } else {
      EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT) << c.what;
    }
  }

  // A buffer smaller than the block makes the call fail instead of returning a cut block.
  std::vector<uint8_t> small(16);
  EXPECT_FALSE(GetFileVersionInfoW(wide(WIN_TEST_RESMODULE).c_str(), 0, 16, small.data()));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  DWORD handle;
  EXPECT_EQ(GetFileVersionInfoSizeW(u"/no/such/module.so", &handle), 0u);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileVersionInfoSizeW(wide(platform::moduleFileName(platformLibrary()).string()).c_str(), &handle), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
}

// Only its address is used, as a place inside the test program's own code.
void functionOfTheProgram() {}

TEST_F(ModuleResources, ModuleNamesFoldersAndExports) {
  auto marker = reinterpret_cast<int (*)()>(GetProcAddress(module_, "win_test_resmodule_marker"));
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker(), 42);
  // Only the module's own symbols, not those of the libraries it uses.
  EXPECT_EQ(GetProcAddress(module_, "malloc"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  const fs::path file = fs::path(WIN_TEST_RESMODULE);
  EXPECT_EQ(platform::moduleFolderOf(reinterpret_cast<const void*>(marker)), file.parent_path());
  EXPECT_EQ(platform::moduleFolderOf(reinterpret_cast<const void*>(&functionOfTheProgram)),
            fs::canonical("/proc/self/exe").parent_path());
  // An address on the stack belongs to no module, so the folder comes back empty.
  int onTheStack = 0;
  EXPECT_EQ(platform::moduleFolderOf(&onTheStack), fs::path());

  HMODULE byAddress = nullptr;
  // With the from-address flag the name argument carries an address, hence the cast. The other
  // flag leaves the reference count alone, so TearDown's single FreeLibrary still balances the
  // load.
  EXPECT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(marker), &byAddress));
  EXPECT_EQ(byAddress, module_);
  EXPECT_EQ(GetModuleHandleW(wide(WIN_TEST_RESMODULE).c_str()), module_);

  WCHAR name[512];
  DWORD n = GetModuleFileNameW(module_, name, 512);
  EXPECT_EQ(std::u16string(name, n), wide(file.string()));
  // Room for 5 units means 4 characters and the NUL. A cut name returns the buffer size, 5, not
  // the 4 characters written.
  EXPECT_EQ(GetModuleFileNameW(module_, name, 5), 5u);  // cut, with a NUL
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(name), wide(file.string().substr(0, 4)));
}

TEST(Modules, LoadFailures) {
  auto folder = testsupport::freshDir("modules");
  // This file exists but is no module, which must give another error than a file that is missing.
  testsupport::writeFile(folder / "text.so", "not a module");
  struct Case {
    std::string name;
    DWORD error;
  } cases[] = {
      {(folder / "missing.so").string(), ERROR_MOD_NOT_FOUND},
      {"libno-such-library-anywhere.so", ERROR_MOD_NOT_FOUND},
      {(folder / "text.so").string(), ERROR_BAD_EXE_FORMAT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadLibraryW(wide(c.name).c_str()), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  EXPECT_EQ(GetModuleHandleW(u"libno-such-library-anywhere.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

}  // namespace

namespace {

// The resource compiler refuses a bad description with a message that names the problem.
TEST(ResourceCompiler, BadDescriptionsFailWithClearMessages) {
  auto folder = testsupport::freshDir("rc");
  // Long enough that the compiler has to reject it for its content, not for being too short.
  testsupport::writeFile(folder / "not.bmp", "plain text, long enough to be read as a header");
  // In the duplicate case the second entry differs only in spelling: types ignore case and "#1" is
  // the id 1. "Expecting" is the start of the message from Python's JSON parser for the cut-off
  // text.
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"resources": [{"type": "SETUP", "name": 131, "file": "missing.bin"}]})", "file not found"},
      {R"({"resources": [{"type": "SETUP", "name": 0, "text": "x"}]})", "outside 1..65535"},
      {R"({"resources": [{"type": "SETUP", "name": 1, "text": "a"}, {"type": "setup", "name": "#1", "text": "b"}]})",
       "duplicate resource"},
      {R"({"resources": [{"type": "BITMAP", "name": 1, "file": "not.bmp"}]})", "not a .bmp file"},
      {R"({"icons": []})", "unknown keys: icons"},
      {R"({"resources": [)", "Expecting"},
  };
  for (const auto& c : cases) {
    testsupport::writeFile(folder / "bad.json", c.json);
    auto r = testsupport::run(std::string(WIN_TEST_PYTHON) + " " + WIN_TEST_RC_TOOL + " --description " +
                              (folder / "bad.json").string() + " --out-dir " + (folder / "out").string() +
                              " --asm " + (folder / "out.S").string());
    // Both are needed: a failing exit status stops a build, and the message tells the user which
    // problem to look for.
    EXPECT_NE(r.status, 0) << c.json;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.json << "\n" << r.output;
  }
}

}  // namespace
