// Pakrun as a vendor gets it: the real program with the real launcher and package inside. It
// asks for administrator rights through pkexec (a stand-in on PATH answers for the user), and
// as root it writes both files and starts the launcher, which installs into the private root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/win/modules.h"
#include "platform/win/resources.h"
#include "platform/win/text.h"
#include "setup_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace setuptest;
using testsupport::readFile;
using testsupport::root;

const fs::path kPakrun = fs::path(BIDHAVEN_BIN_DIR) / "Pakrun";
constexpr uid_t kNobody = 65534;

std::vector<fs::path> setupFolders() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root() / "tmp", ec)) {
    if (e.path().filename().string().rfind("setup", 0) == 0) out.push_back(e.path());
  }
  return out;
}

class ShippedPakrun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(root() / "tmp");
    unsetenv("BIDHAVEN_TICK_OFFSET_MS");
    module_ = LoadLibraryExW(platform::utf8ToUtf16(kPakrun.string()).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module_, nullptr) << GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }

  std::string resource(WORD id, LPCWSTR type) {
    HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
    if (found == nullptr) return "<missing>";
    const char* data = static_cast<const char*>(LockResource(LoadResource(module_, found)));
    return std::string(data, SizeofResource(module_, found));
  }
  std::string text(UINT id) {
    const WCHAR* t = nullptr;
    int n = LoadStringW(module_, id, reinterpret_cast<LPWSTR>(&t), 0);
    return n > 0 ? platform::utf16ToUtf8(std::u16string_view(t, static_cast<size_t>(n))) : "<missing>";
  }
  // Each image of an icon group as "width x bits per pixel", read from the image itself.
  std::multiset<std::string> iconImages(WORD group) {
    std::multiset<std::string> out;
    std::string dir = resource(group, RT_GROUP_ICON);
    if (dir.size() < 6) return {"<no group>"};
    auto word = [](const std::string& b, size_t at) {
      return static_cast<unsigned>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
    };
    const unsigned count = word(dir, 4);
    if (dir.size() != 6 + 14 * count) return {"<bad group>"};
    for (unsigned i = 0; i < count; ++i) {
      std::string image = resource(static_cast<WORD>(word(dir, 6 + 14 * i + 12)), RT_ICON);
      if (image.size() < 40) {
        out.insert("<missing image>");
        continue;
      }
      // BITMAPINFOHEADER: width at 4, bits per pixel at 14 (height counts the mask too).
      out.insert(std::to_string(word(image, 4)) + "x" + std::to_string(word(image, 14)));
    }
    return out;
  }

  HMODULE module_ = nullptr;
};

TEST_F(ShippedPakrun, CarriesTheLauncherThePackageItsStringsAndIcons) {
  EXPECT_EQ(resource(131, u"SETUP"), readFile(BIDHAVEN_PACKAGE_DEB));
  EXPECT_EQ(resource(130, u"SETUP"), readFile(fs::path(BIDHAVEN_BIN_DIR) / "setup_launcher"));
  EXPECT_EQ(text(103), "Pakrun");
  EXPECT_EQ(text(104), "Setup.deb");
  EXPECT_EQ(text(105), "setup");
  EXPECT_EQ(text(106), "setup");
  EXPECT_EQ(text(109), "PAKRUN");
  EXPECT_EQ(iconImages(107), (std::multiset<std::string>{"16x4", "16x8", "32x4", "32x8", "48x4", "48x8"}));
  EXPECT_EQ(iconImages(108), (std::multiset<std::string>{"128x32"}));
  auto level = platform::requestedExecutionLevel(module_);
  ASSERT_TRUE(level);
  EXPECT_EQ(level->level, "requireAdministrator");
  EXPECT_FALSE(level->uiAccess);
}

TEST_F(ShippedPakrun, AsRootInstallsThroughTheLauncherItStarted) {
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  const char* accept = R"({"dialog":"page","answer":"accept"})";
  useDialogScript({accept, accept, accept});
  auto r = testsupport::run(shellQuote(kPakrun.string()) + " </dev/null");
  EXPECT_EQ(r.status, 0) << r.output;
  // The launcher carries on alone; it is done when it has shown its final page.
  const fs::path transcriptFile = std::getenv("BIDHAVEN_UI_TRANSCRIPT");
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  // The pages shown, without the progress page's step records.
  auto pagesShown = [] {
    auto all = transcript();
    std::erase_if(all, [](const auto& r) { return r["dialog"] == "progress-step"; });
    return all;
  };
  while (pagesShown().size() < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto shown = pagesShown();
  ASSERT_EQ(shown.size(), 4u) << (fs::exists(transcriptFile) ? readFile(transcriptFile) : "");
  const std::string final = shown[3]["text"];
  EXPECT_EQ(final.rfind(std::string(kProduct) + " has been successfully installed.\n\n", 0), 0u) << final;
  EXPECT_EQ(installedVersion(), "1.0.0");
  auto folders = setupFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(std::regex_match(folders[0].filename().string(), std::regex("setup-?[0-9]+")));
  EXPECT_EQ(readFile(folders[0] / "Setup.deb"), readFile(BIDHAVEN_PACKAGE_DEB));
  EXPECT_EQ(readFile(folders[0] / "setup"), readFile(fs::path(BIDHAVEN_BIN_DIR) / "setup_launcher"));
}

// Started by an ordinary user: pkexec asks for the rights. `pkexecExit` is what the stand-in
// on PATH answers (126: the user dismissed the prompt, 127: not authorized); -1: no pkexec.
struct ElevationCase {
  const char* name;
  int pkexecExit;
  std::string message;  // the "Setup Error" box's text; empty: none shown
};

class PakrunElevation : public ::testing::TestWithParam<ElevationCase> {};

TEST_P(PakrunElevation, AsksThroughPkexecAndOnRefusalSaysSoAndChangesNothing) {
  const ElevationCase& c = GetParam();
  fs::remove_all(root() / "tmp");
  // The ordinary user reaches a folder of its own inside the private root, nothing else.
  fs::permissions(root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directories(root() / "t");
  fs::permissions(root() / "t", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  useDialogScript({R"({"dialog":"message","answer":"ok"})"});
  const fs::path dialogs = fs::path(std::getenv("BIDHAVEN_UI_SCRIPT")).parent_path();
  fs::permissions(dialogs, fs::perms::all);
  const fs::path bin = testsupport::freshDir("user-bin");
  fs::permissions(bin, fs::perms::all);
  const fs::path argsFile = bin / "pkexec-args";
  if (c.pkexecExit >= 0) {
    testsupport::writeFile(bin / "pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + shellQuote(argsFile.string()) +
                                               "\nexit " + std::to_string(c.pkexecExit) + "\n");
    fs::permissions(bin / "pkexec", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
  }
  auto r = testsupport::run("env PATH=" + shellQuote(bin.string()) + " /usr/bin/setpriv --reuid=" +
                            std::to_string(kNobody) + " --regid=" + std::to_string(kNobody) +
                            " --clear-groups " + shellQuote(kPakrun.string()) + " </dev/null");
  EXPECT_EQ(r.status, 0) << r.output;
  auto shown = transcript();
  if (c.message.empty()) {
    EXPECT_TRUE(shown.empty()) << r.output;
  } else {
    ASSERT_EQ(shown.size(), 1u) << r.output;
    EXPECT_EQ(shown[0]["caption"], "Setup Error");
    EXPECT_EQ(shown[0]["icon"], "error");
    EXPECT_EQ(shown[0]["text"], c.message);
  }
  if (c.pkexecExit >= 0) {
    // pkexec was asked to run this very program again, through env with the display variables.
    std::stringstream lines(readFile(argsFile));
    std::vector<std::string> args;
    for (std::string l; std::getline(lines, l);) args.push_back(l);
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args.front(), "/usr/bin/env");
    EXPECT_EQ(fs::weakly_canonical(args.back()), fs::weakly_canonical(kPakrun));
  }
  // As the ordinary user nothing was written and nothing started.
  EXPECT_TRUE(setupFolders().empty());
  EXPECT_EQ(installedVersion(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PakrunElevation,
    ::testing::Values(
        ElevationCase{"PromptAccepted", 0, ""},
        ElevationCase{"PromptRefused", 126, "Could not launch setup: The operation was canceled by the user.\r\n"},
        ElevationCase{"NotAuthorized", 127, "Could not launch setup: Access is denied.\r\n"},
        ElevationCase{"NoPkexec", -1,
                      "Could not launch setup: Administrator rights are required to install, and pkexec, which asks "
                      "for them, was not found. Run this program as root (for example with sudo), or install pkexec "
                      "and run it again.\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
