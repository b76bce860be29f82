// The helper's log on Windows where the platform differs: two processes share one log through
// the folder's lock (a session mutex here), and the folder may be given by its drive letter.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "WebPagePlugin/log/Logging.h"
#include "platform/win/text.h"
#include "test_support.h"

using namespace Kel::Bidhaven::WebPagePlugin;
namespace fs = std::filesystem;

namespace {

const std::regex kLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{4} Info \[[ \d]{5}/[ \d]{3}\] BidhavenHelper \w+ (\w+) (\d+) )");

// Every record of the log and its archives by writer; each line must be whole and once.
std::map<std::string, std::set<int>> readAllRecords(const fs::path& folder, size_t limit, size_t& files) {
  std::map<std::string, std::set<int>> seen;
  files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    ++files;
    const std::string text = testsupport::readFile(entry.path());
    EXPECT_LE(text.size(), limit) << entry.path();
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find("\r\n", start);
      EXPECT_NE(end, std::string::npos) << "torn line in " << entry.path();
      if (end == std::string::npos) break;
      const std::string line = text.substr(start, end - start);
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, kLine)) << line;
      if (m.size() == 3) {
        EXPECT_TRUE(seen[m[1]].insert(std::stoi(m[2])).second) << "duplicate " << line;
      }
      start = end + 2;
    }
  }
  return seen;
}

HANDLE startWriter(const fs::path& folder, const std::string& tag, int count) {
  std::wstring command = L"\"" + platform::utf8ToUtf16(HELPER_LOG_WRITER) + L"\" \"" + folder.native() + L"\" " +
                         platform::utf8ToUtf16(tag) + L" " + std::to_wstring(count);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Both processes start at once and roll the same log many times (4 KiB limit), each from three
// threads: no record is lost, torn or doubled, and the archives are numbered without gaps.
TEST(LogWindows, TwoProcessesShareOneLogThroughTheFoldersLock) {
  const fs::path folder = testsupport::freshDir("log");
  constexpr int kCount = 600;
  HANDLE writers[] = {startWriter(folder, "alpha", kCount), startWriter(folder, "beta", kCount)};
  for (HANDLE w : writers) {
    ASSERT_NE(w, nullptr) << GetLastError();
    ASSERT_EQ(WaitForSingleObject(w, 120000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(w, &code);
    CloseHandle(w);
    EXPECT_EQ(code, 0u);
  }
  size_t files = 0;
  const auto seen = readAllRecords(folder, 4096, files);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [tag, numbers] : seen) EXPECT_EQ(numbers.size(), static_cast<size_t>(kCount)) << tag;
  ASSERT_GT(files, 2u);
  for (size_t i = 0; i + 1 < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "Bidhaven.%05zu.log", i);
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  }
}

// "folder = <drive>:\..." names a real drive here: the configuration takes it as it stands.
TEST(LogWindows, AFolderOnADriveLetterIsAbsolute) {
  const fs::path config = testsupport::freshDir("cfg") / "nlog.config";
  std::string text = testsupport::readFile(std::string(BIDHAVEN_SOURCE_DIR) + "/WebPagePlugin/nlog.config");
  const std::string from = "folder = %LOCALAPPDATA%\\Kel.Bidhaven\\log";
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, from.size(), "folder = d:\\logs\\bidhaven");
  testsupport::writeFile(config, text);
  EXPECT_EQ(ReadLogConfiguration(config).Folder, fs::path(L"d:/logs/bidhaven").lexically_normal());
}

}  // namespace
