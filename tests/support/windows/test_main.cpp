// Test entry point on Windows: gives each test process a private machine root, as on Linux,
// in a fresh folder under the user's temporary folder; it is exported as BIDHAVEN_ROOT both to
// the process environment and to the C library's copy of it.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "test_support.h"

namespace testsupport {
std::filesystem::path g_root;

// Cases a test program leaves out on Windows (bidhaven_windows_skip in CMake), as one
// negative gtest filter.
std::string& skippedPatterns() {
  static std::string patterns;
  return patterns;
}
bool skipOnThisPlatform(const char* patterns) {
  std::string& all = skippedPatterns();
  if (!all.empty()) all += ':';
  all += patterns;
  return true;
}
}  // namespace testsupport

namespace {

void removeRoot() {
  if (testsupport::g_root.empty() || std::getenv("BIDHAVEN_KEEP_TEST_ROOT") != nullptr) return;
  std::error_code ec;
  std::filesystem::remove_all(testsupport::g_root, ec);
}

bool makeRoot() {
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return false;
  const std::wstring stem = L"bidhaven-test-" + std::to_wstring(GetCurrentProcessId()) + L"-";
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate = temp / (stem + std::to_wstring(GetTickCount64() + attempt));
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      testsupport::g_root = candidate;
      return true;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

// Appends the skipped cases to the filter, keeping a filter given on the command line.
void applySkips() {
  const std::string& skips = testsupport::skippedPatterns();
  if (skips.empty()) return;
  std::string filter = GTEST_FLAG_GET(filter);
  filter += filter.find('-') == std::string::npos ? "-" : ":";
  GTEST_FLAG_SET(filter, filter + skips);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  applySkips();
  if (!makeRoot()) return 2;
  std::atexit(removeRoot);
  const std::wstring root = testsupport::g_root.wstring();
  SetEnvironmentVariableW(L"BIDHAVEN_ROOT", root.c_str());
  _wputenv((L"BIDHAVEN_ROOT=" + root).c_str());
  return RUN_ALL_TESTS();
}
