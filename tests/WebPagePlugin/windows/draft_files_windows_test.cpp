// Draft and attachment files where Windows differs from Linux: UTF-16 names, share modes of
// other programs holding a file, the read-only attribute, real drive letters, and the leftovers
// of saves whose process was killed (the system closes their handles, so they are unheld).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "WebPagePlugin/drafts/DraftFiles.h"
#include "WebPagePlugin/json/JavaScriptSerializer.h"
#include "platform/win/text.h"
#include "test_support.h"

using namespace Kel::Bidhaven::WebPagePlugin;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

namespace {

const std::string kBom = "\xEF\xBB\xBF";
// "הצעה" (offer) and "מכרז" (tender) in Hebrew letters.
const std::wstring kOfferW = L"\u05D4\u05E6\u05E2\u05D4";
const std::wstring kTenderW = L"\u05DE\u05DB\u05E8\u05D6";

std::string utf8(const fs::path& p) { return platform::utf16ToUtf8(p.native()); }

std::vector<std::wstring> listFolder(const fs::path& folder) {
  std::vector<std::wstring> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

class WindowsDraftTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::freshDir("drafts"); }
  fs::path dir_;
};

TEST_F(WindowsDraftTest, HebrewNamesAreTheFilesNamesOnDisk) {
  const fs::path folder = dir_ / kTenderW;
  fs::create_directories(folder);
  const fs::path file = folder / (kOfferW + L".tender");
  WriteDraftFile(file, "{\"Id\":1}");
  WriteDraftFile(file, "{\"Id\":2}");  // replacing it, through a temporary file beside it
  EXPECT_THAT(listFolder(folder), ElementsAre(kOfferW + L".tender"));
  EXPECT_EQ(testsupport::readFile(file), kBom + "{\"Id\":2}");
  EXPECT_EQ(ReadDraftFile(file), "{\"Id\":2}");
  // A failure names the file in UTF-8, as the page gets it.
  try {
    ReadDraftFile(folder / (kOfferW + L"-2.tender"));
    ADD_FAILURE() << "read a file that is not there";
  } catch (const FileError& e) {
    EXPECT_EQ(e.Win32Error(), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_THAT(e.what(), HasSubstr(utf8(folder / (kOfferW + L"-2.tender"))));
  }
}

// Another program holding the draft open keeps it as it was: either no writer may open it
// (refused before a temporary file is made) or no one may delete or rename it (the rename
// that puts the new content in place is refused). No temporary file is left either way.
TEST_F(WindowsDraftTest, AFileAnotherProgramHoldsIsLeftAsItWas) {
  const struct {
    const char* name;
    DWORD share;
  } cases[] = {
      {"shared for reading only", FILE_SHARE_READ},
      {"shared for reading and writing, not deleting", FILE_SHARE_READ | FILE_SHARE_WRITE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = testsupport::freshDir("held") / "offer.tender";
    testsupport::writeFile(file, kBom + "old");
    HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    try {
      WriteDraftFile(file, "new");
      ADD_FAILURE() << "saved over a held file";
    } catch (const FileError& e) {
      EXPECT_TRUE(e.Win32Error() == ERROR_SHARING_VIOLATION || e.Win32Error() == ERROR_ACCESS_DENIED) << e.Win32Error();
      EXPECT_THAT(e.what(), HasSubstr("offer.tender"));
    }
    CloseHandle(held);
    EXPECT_EQ(testsupport::readFile(file), kBom + "old");
    EXPECT_THAT(listFolder(file.parent_path()), ElementsAre(L"offer.tender"));
    // Once it is let go, the save goes through.
    WriteDraftFile(file, "new");
    EXPECT_EQ(testsupport::readFile(file), kBom + "new");
  }
}

TEST_F(WindowsDraftTest, AReadOnlyFileIsNotReplaced) {
  const fs::path file = dir_ / "offer.tender";
  testsupport::writeFile(file, kBom + "old");
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  try {
    WriteDraftFile(file, "new");
    ADD_FAILURE() << "replaced a read-only file";
  } catch (const FileError& e) {
    EXPECT_EQ(e.Win32Error(), static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
  }
  SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(testsupport::readFile(file), kBom + "old");
  EXPECT_THAT(listFolder(dir_), ElementsAre(L"offer.tender"));
}

// A save under way holds its temporary file: another save of the same draft, made meanwhile,
// leaves it alone, and the first save still completes. A killed save's file (closed by the
// system, as here by hand) is removed by the next save; other names are not touched.
TEST_F(WindowsDraftTest, LiveTemporaryFilesStayAndLeftoversGo) {
  const fs::path file = dir_ / (kOfferW + L".tender");
  ReplaceFileContent(file, [&](int fd) {
    const std::string part(200000, 'p');
    if (_write(fd, part.data(), static_cast<unsigned>(part.size())) != static_cast<int>(part.size())) return 1;
    WriteDraftFile(file, "from the other save");
    EXPECT_EQ(RemoveStaleTemporaryFiles(file), 0u);
    EXPECT_EQ(listFolder(dir_).size(), 2u);  // the draft and this save's temporary file
    return 0;
  });
  EXPECT_EQ(testsupport::readFile(file), std::string(200000, 'p'));
  EXPECT_THAT(listFolder(dir_), ElementsAre(kOfferW + L".tender"));

  const std::wstring leftover = L"." + kOfferW + L".tender.0123456789ab.tmp";
  testsupport::writeFile(dir_ / leftover, "killed half-way");
  testsupport::writeFile(dir_ / L".other.tender.0123456789ab.tmp", "another draft's");
  testsupport::writeFile(dir_ / (L"." + kOfferW + L".tender.notes.tmp"), "only looks alike");
  WriteDraftFile(file, "v2");
  EXPECT_EQ(testsupport::readFile(file), kBom + "v2");
  EXPECT_THAT(listFolder(dir_), UnorderedElementsAre(L"." + kOfferW + L".tender.notes.tmp",
                                                     L".other.tender.0123456789ab.tmp", kOfferW + L".tender"));
}

// A write that fails leaves the old draft and no temporary file.
TEST_F(WindowsDraftTest, AFailedWriteKeepsTheOldDraft) {
  const fs::path file = dir_ / "offer.tender";
  testsupport::writeFile(file, kBom + "old");
  try {
    ReplaceFileContent(file, [](int) { return static_cast<int>(ERROR_DISK_FULL); });
    ADD_FAILURE() << "replaced";
  } catch (const FileError& e) {
    EXPECT_EQ(e.Win32Error(), static_cast<std::uint32_t>(ERROR_DISK_FULL));
    EXPECT_THAT(e.what(), HasSubstr("Could not write \"" + utf8(file) + "\": "));
  }
  EXPECT_EQ(testsupport::readFile(file), kBom + "old");
  EXPECT_THAT(listFolder(dir_), ElementsAre(L"offer.tender"));
}

// The size is judged before reading: a sparse draft of 4 GiB is refused at once, unread.
TEST_F(WindowsDraftTest, AFourGiBDraftIsRefusedByItsSize) {
  const fs::path file = dir_ / "sparse.tender";
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD ignored = 0;
  DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);  // where the file system can
  LARGE_INTEGER end{};
  end.QuadPart = 4ll << 30;
  ASSERT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h));
  CloseHandle(h);
  try {
    ReadDraftFile(file, 1024 * 1024);
    ADD_FAILURE() << "loaded";
  } catch (const FileError& e) {
    EXPECT_EQ(e.Win32Error(), static_cast<std::uint32_t>(ERROR_FILE_TOO_LARGE));
    EXPECT_THAT(e.what(), HasSubstr("is 4096 MiB; a draft may be at most 1 MiB"));
  }
}

// Attachment paths are Windows paths on the real drives, in any letters.
TEST_F(WindowsDraftTest, AttachmentSizesComeFromTheRealPaths) {
  const fs::path pdf = dir_ / (kOfferW + L".pdf");
  testsupport::writeFile(pdf, "12345");
  fs::create_directories(dir_ / "folder");
  const std::string p = utf8(pdf);
  std::string backslashed = p;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  EXPECT_EQ(AttachmentSize(p), 5);
  EXPECT_EQ(AttachmentSize(backslashed), 5);
  EXPECT_EQ(AttachmentSize(utf8(dir_ / "folder")), -1);
  EXPECT_EQ(AttachmentSize(utf8(dir_ / "gone.pdf")), -1);
  EXPECT_EQ(ReadAttachment(backslashed), std::vector<std::uint8_t>({'1', '2', '3', '4', '5'}));
  const auto info = DescribeChosenFile(backslashed);
  EXPECT_EQ(info.Path, backslashed);
  EXPECT_EQ(info.Size, 5);
  EXPECT_THROW(DescribeChosenFile(utf8(dir_ / "folder")), FileError);
  using Kel::Bidhaven::Entities::AttachementInfo;
  using Infos = Kel::Bidhaven::Entities::RecordArray<AttachementInfo>;
  const auto refreshed = JavaScriptSerializer().Deserialize<Infos>(RefreshAttachmentInfos(
      JavaScriptSerializer().Serialize(Infos{AttachementInfo{backslashed, 0}, AttachementInfo{utf8(dir_ / "folder"), 9},
                                             AttachementInfo{"Q:\\nowhere\\offer.pdf", 9}})));
  ASSERT_TRUE(refreshed && refreshed->size() == 3);
  EXPECT_EQ((*refreshed)[0]->Size, 5);
  EXPECT_EQ((*refreshed)[1]->Size, -1);
  EXPECT_EQ((*refreshed)[2]->Size, -1);
  try {
    ReadAttachment(utf8(dir_ / "gone.pdf"));
    ADD_FAILURE() << "read a missing attachment";
  } catch (const FileError& e) {
    EXPECT_EQ(e.Win32Error(), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_THAT(e.what(), HasSubstr("gone.pdf"));
  }
}

}  // namespace
