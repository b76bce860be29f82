// Pakrun, the bootstrapper: built variants of the real program carry a test launcher that
// records how it was started, and a payload in place of the package.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>

#include "platform/win/errors.h"
#include "platform/win/process.h"
#include "platform/win/text.h"
#include "setup_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace setuptest;
using testsupport::readFile;
using testsupport::root;

fs::path program(const std::string& variant) { return fs::path(BIDHAVEN_BIN_DIR) / ("test_pakrun_" + variant); }
fs::path recordFile() { return root() / "launcher-record"; }

std::map<std::string, std::string> record() {
  std::map<std::string, std::string> r;
  std::stringstream lines(readFile(recordFile()));
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) r[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return r;
}

// The folders "setup<tick>" under the temporary folder.
std::vector<fs::path> setupFolders() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root() / "tmp", ec)) {
    if (std::regex_match(e.path().filename().string(), std::regex("setup-?[0-9]+(-[A-Za-z0-9]{6})?"))) {
      out.push_back(e.path());
    }
  }
  return out;
}

std::string errorText(DWORD code) {
  std::string text = platform::utf16ToUtf8(platform::systemMessage(code));
  return text.empty() ? "Unknown error." : text;
}

// Each test starts without a temporary folder or a record (also when one process runs them all).
void startClean() {
  fs::remove_all(root() / "tmp");
  fs::remove(recordFile());
  unsetenv("BIDHAVEN_TICK_OFFSET_MS");
}

// Runs a variant with descriptor 7 open, which the launcher must not inherit.
testsupport::RunResult runPakrun(const std::string& variant, const std::string& before = "") {
  return testsupport::run("bash -c " + shellQuote(before + "exec 7</dev/null; exec " + program(variant).string()));
}

TEST(Pakrun, WritesBothFilesAndStartsTheLauncherThereWithNothingInherited) {
  startClean();
  useDialogScript({});
  auto r = runPakrun("ok");
  EXPECT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(waitForFile(recordFile()));
  auto folders = setupFolders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path folder = folders[0];
  auto rec = record();
  EXPECT_EQ(rec["argc"], "1");
  EXPECT_EQ(rec["arg"], (folder / "setup").string());
  EXPECT_EQ(rec["cwd"], folder.string());
  EXPECT_EQ(rec["fds"].size(), 5u) << rec["fds"];  // 0, 1 and 2 only
  for (const char* fd : {"0", "1", "2"}) EXPECT_NE(rec["fds"].find(fd), std::string::npos) << rec["fds"];
  EXPECT_EQ(readFile(folder / "Setup.deb"), readFile(BIDHAVEN_PAYLOAD));
  EXPECT_EQ(readFile(folder / "setup"), readFile(fs::path(BIDHAVEN_BIN_DIR) / "test_record_launcher"));
  // Nobody else may write (or swap) what runs with administrator rights.
  EXPECT_EQ(fs::status(folder).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
  // Detached: its own session, so the starter's terminal closing does not end it.
  EXPECT_EQ(rec["ownSession"], "yes");
  EXPECT_TRUE(transcript().empty());
}

// Makes each "<temp>setup<tick>" name for the ticks of a few seconds with `make`, and moves the
// tick count to the first of them, so the program meets one of them whenever it starts.
constexpr int32_t kFirstTick = -2000000000;  // past 24.9 days of uptime it reads negative
constexpr int32_t kTickWindow = 4000;
template <class Make>
void occupyTickNames(Make make) {
  fs::create_directories(root() / "tmp");
  for (int32_t t = kFirstTick; t < kFirstTick + kTickWindow; ++t) make(root() / "tmp" / ("setup" + std::to_string(t)));
  unsetenv("BIDHAVEN_TICK_OFFSET_MS");
  const uint32_t offset = static_cast<uint32_t>(kFirstTick) - static_cast<uint32_t>(GetTickCount64());
  setenv("BIDHAVEN_TICK_OFFSET_MS", std::to_string(offset).c_str(), 1);
}

TEST(Pakrun, ReusesAFolderLeftByAnEarlierRunAndWritesANegativeTickWithItsSign) {
  startClean();
  useDialogScript({});
  // Each folder with a stale package in it.
  const int32_t first = kFirstTick;
  const int32_t window = kTickWindow;
  occupyTickNames([](const fs::path& f) {
    fs::create_directories(f);
    fs::permissions(f, fs::perms::owner_all);
    testsupport::writeFile(f / "Setup.deb", "stale");
  });
  auto r = runPakrun("ok");
  EXPECT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(waitForFile(recordFile()));
  fs::path used = record()["cwd"];
  ASSERT_TRUE(std::regex_match(used.filename().string(), std::regex("setup-[0-9]+"))) << used;
  const int32_t tick = std::stoi(used.filename().string().substr(5));
  ASSERT_GE(tick, first);
  ASSERT_LT(tick, first + window) << "the program took too long to start to tell";
  EXPECT_EQ(readFile(used / "Setup.deb"), readFile(BIDHAVEN_PAYLOAD));
  EXPECT_EQ(readFile(used / "setup"), readFile(fs::path(BIDHAVEN_BIN_DIR) / "test_record_launcher"));
  EXPECT_EQ(setupFolders().size(), static_cast<size_t>(window));
}

TEST(Pakrun, TheStringTableNamesTheLauncher) {
  startClean();
  useDialogScript({});
  auto r = runPakrun("renamed");
  EXPECT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(waitForFile(recordFile()));
  fs::path folder = record()["cwd"];
  EXPECT_EQ(record()["arg"], (folder / "install-now").string());
  EXPECT_TRUE(fs::exists(folder / "Setup.deb"));
  EXPECT_FALSE(fs::exists(folder / "setup"));
}

// A "<temp>setup<tick>" name taken by someone else neither blocks the installation nor is used:
// a fresh private folder beside it takes the files.
struct TakenCase {
  const char* name;
  void (*take)(const fs::path& name, const fs::path& theirs);
};

class PakrunTakenFolder : public ::testing::TestWithParam<TakenCase> {};

TEST_P(PakrunTakenFolder, MakesAFreshPrivateFolderAndLeavesTheirsAlone) {
  startClean();
  useDialogScript({});
  const fs::path theirs = root() / "theirs";
  fs::create_directories(theirs);
  occupyTickNames([&](const fs::path& f) { GetParam().take(f, theirs); });
  auto r = runPakrun("ok");
  EXPECT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(waitForFile(recordFile()));
  const fs::path used = record()["cwd"];
  std::smatch m;
  const std::string name = used.filename().string();
  ASSERT_TRUE(std::regex_match(name, m, std::regex("(setup-[0-9]+)-[A-Za-z0-9]{6}"))) << used;
  EXPECT_EQ(used.parent_path(), root() / "tmp");
  const fs::path taken = used.parent_path() / m[1].str();
  EXPECT_TRUE(fs::exists(fs::symlink_status(taken))) << "the name it met is " << taken;
  EXPECT_EQ(readFile(used / "Setup.deb"), readFile(BIDHAVEN_PAYLOAD));
  EXPECT_EQ(readFile(used / "setup"), readFile(fs::path(BIDHAVEN_BIN_DIR) / "test_record_launcher"));
  struct stat st {};
  ASSERT_EQ(lstat(used.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Nothing of ours went into their folder or behind their link.
  EXPECT_FALSE(fs::exists(theirs / "Setup.deb"));
  EXPECT_FALSE(fs::exists(theirs / "setup"));
  if (fs::is_directory(fs::symlink_status(taken))) {
    EXPECT_FALSE(fs::exists(taken / "Setup.deb"));
    EXPECT_FALSE(fs::exists(taken / "setup"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PakrunTakenFolder,
    ::testing::Values(
        TakenCase{"AnotherUsersFolder",
                  [](const fs::path& f, const fs::path&) {
                    fs::create_directory(f);
                    ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
                  }},
        TakenCase{"OursButWritableByOthers",
                  [](const fs::path& f, const fs::path&) {
                    fs::create_directory(f);
                    fs::permissions(f, fs::perms::all);
                  }},
        TakenCase{"ALinkToTheirFolder", [](const fs::path& f, const fs::path& theirs) { fs::create_directory_symlink(theirs, f); }},
        TakenCase{"AFile", [](const fs::path& f, const fs::path&) { testsupport::writeFile(f, "theirs"); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  const char* variant;
  std::string before;      // shell commands run before the program
  bool tempIsAFile;        // the temporary folder's name is taken by a file
  const char* prefix;
  DWORD error;
  std::vector<std::string> filesLeft;  // in the setup folder afterwards
};

class PakrunFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PakrunFailure, ShowsOneSetupErrorBoxAndStartsNothing) {
  const FailureCase& c = GetParam();
  startClean();
  useDialogScript({R"({"dialog":"message","answer":"ok"})"});
  if (c.tempIsAFile) testsupport::writeFile(root() / "tmp", "a file where the folder should be");
  auto r = runPakrun(c.variant, c.before);
  EXPECT_EQ(r.status, 0) << r.output;
  auto shown = transcript();
  ASSERT_EQ(shown.size(), 1u) << r.output;
  EXPECT_EQ(shown[0]["dialog"], "message");
  EXPECT_EQ(shown[0]["caption"], "Setup Error");
  EXPECT_EQ(shown[0]["icon"], "error");
  EXPECT_EQ(shown[0]["owned"], false);
  EXPECT_EQ(shown[0]["text"], c.prefix + errorText(c.error));
  std::vector<std::string> left;
  for (const auto& folder : setupFolders()) {
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, c.filesLeft);
  // Started launchers write their record at once; give a stray one time to show itself.
  EXPECT_FALSE(waitForFile(recordFile(), std::chrono::seconds(1)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PakrunFailure,
    ::testing::Values(
        FailureCase{"PackageResourceMissing", "no131", "", false, "Could not load a resource: ",
                    ERROR_RESOURCE_NAME_NOT_FOUND, {}},
        FailureCase{"TemporaryFolderUnusable", "ok", "", true, "Could not create required temporary file: ",
                    ERROR_PATH_NOT_FOUND, {}},
        // A file size limit stops the package's write part-way: no partial file stays.
        FailureCase{"WriteStopsPartWay", "ok", "trap '' XFSZ; ulimit -f 512; ",
                    false, "Could not create required temporary file: ", ERROR_FILE_TOO_LARGE, {}},
        FailureCase{"LauncherCannotStart", "badlauncher", "", false, "Could not launch setup: ",
                    ERROR_BAD_EXE_FORMAT, {"Setup.deb", "setup"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
