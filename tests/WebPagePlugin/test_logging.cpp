// The helper component's log: line layout, the archive rules, the configuration file.
#include <gtest/gtest.h>

#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>

#include "WebPagePlugin/log/Logging.h"
#ifndef _WIN32
#include "helper_fixture.h"  // the helper itself, through the plug-ins' hosting
#endif
#include "platform/win/locations.h"
#include "test_support.h"

using namespace Kel::Bidhaven::WebPagePlugin;

namespace {

namespace fs = std::filesystem;

// Sets the folder alone, so every other field keeps its LogSettings default. The archive tests
// rely on those defaults: a limit of 81920 bytes and 20 archives.
LogSettings SettingsIn(const fs::path& folder) {
  LogSettings s;
  s.Folder = folder;
  return s;
}

// One logger serves every test. Each test directs it to a folder of its own by calling
// Logging::Install first. The layout prints the last part of the dotted name, BidhavenHelper.
Logger& HelperLog() {
  static Logger log("Kel.Bidhaven.WebPagePlugin.BidhavenHelper");
  return log;
}

// The record carries the name of the function that logs it, so the expected lines contain
// "WriteGreeting". Renaming this function breaks those expectations.
void WriteGreeting() { HelperLog().Info("Initialized with 5"); }

TEST(LogLine, MatchesTheLayoutWithAndWithoutAFailure) {
  const fs::path folder = testsupport::root() / "home/.local/share/Kel.Bidhaven/log";
  ASSERT_TRUE(Logging::Install(SettingsIn(folder)));
  ASSERT_FALSE(fs::exists(folder));  // made by the first record
  WriteGreeting();
  HelperLog().Debug("dropped below Info");
  Failure f;
  f.Message = "disk full";
  f.TypeName = "Kel.Bidhaven.WebPagePlugin.HelperError";
  f.StackTrace = "   at SaveDraft";
  // Placeholders take arguments of different types, and doubled braces come out single: the
  // message reads "Failed 1 of two {2}". The failure's message follows on the same line, then its
  // type name and its stack trace on lines below.
  NLogExtensions::Error(HelperLog(), f, "Failed {0} of {1} {{2}}", 1, std::string("two"));
  Failure noTrace = f;
  noTrace.StackTrace.reset();
  NLogExtensions::Warn(HelperLog(), noTrace, "plain");

  const std::string text = testsupport::readFile(folder / "Bidhaven.log");
  // The file must not begin with a UTF-8 byte order mark.
  EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
  const std::string head = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{4} )";
  const std::string ids = R"( \[[ \d]{5}/[\d ]{3}\] BidhavenHelper )";
  // The pattern has to match the whole file, so it also proves that the Debug record was dropped.
  // The two failure records show "Error" and "Warn" as function names, because the extension
  // functions do the logging. Without a stack trace, the type name is followed by an empty line.
  const std::regex golden(head + "Info" + ids + "WriteGreeting Initialized with 5 \r\n" +  //
                          head + "Error" + ids + "Error Failed 1 of two \\{2\\} disk full\r\n" +
                          "Kel\\.Bidhaven\\.WebPagePlugin\\.HelperError\r\n   at SaveDraft\r\n" +  //
                          head + "Warn" + ids + "Warn plain disk full\r\n" +
                          "Kel\\.Bidhaven\\.WebPagePlugin\\.HelperError\r\n\r\n");
  EXPECT_TRUE(std::regex_match(text, golden)) << text;
}

TEST(LogLine, IdentifiersAreCutOrPaddedToTheirWidth) {
  // The process id has 1..7 digits on Linux; the thread id usually more than 3.
  const fs::path folder = testsupport::freshDir("log");
  ASSERT_TRUE(Logging::Install(SettingsIn(folder)));
  WriteGreeting();
  const std::string line = testsupport::readFile(folder / "Bidhaven.log");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(\[([ \d]{5})/([ \d]{3})\])")));
  std::string pid = std::to_string(::getpid());
  // A long process id keeps its first five digits and a short one is padded on the left: 1234567
  // gives "12345", and 42 gives three spaces and "42".
  pid = pid.size() > 5 ? pid.substr(0, 5) : std::string(5 - pid.size(), ' ') + pid;
  EXPECT_EQ(m[1].str(), pid);
}

// Writes records until the log holds exactly `size` bytes.
void FillTo(const fs::path& log, size_t size) {
  HelperLog().Info("x");
  const size_t base = fs::file_size(log) - 1;  // a record's length without its message
  size_t remaining = size - fs::file_size(log);
  // The bound leaves at least `base` bytes after each pass, so the last message length cannot wrap
  // below zero. With a base of 67 and a size of 81920, 81852 bytes remain after the first record;
  // 76 passes of 1067 bytes leave 760, and the last message gets 693 characters.
  while (remaining >= 2 * base + 1000) {
    HelperLog().Info(std::string(1000, 'a'));
    remaining -= base + 1000;
  }
  HelperLog().Info(std::string(remaining - base, 'b'));
  ASSERT_EQ(fs::file_size(log), size);
}

TEST(LogArchive, ArchivesOnlyWhenAWriteWouldPassTheLimit) {
  const fs::path folder = testsupport::freshDir("log");
  ASSERT_TRUE(Logging::Install(SettingsIn(folder)));
  const fs::path log = folder / "Bidhaven.log";
  FillTo(log, 81920);  // exactly at the limit: still one file
  EXPECT_FALSE(fs::exists(folder / "Bidhaven.00000.log"));
  // The file is full to the byte, so even a short record has to go to a new file. The full one is
  // moved aside unchanged as number 00000.
  HelperLog().Info("next");
  ASSERT_TRUE(fs::exists(folder / "Bidhaven.00000.log"));
  EXPECT_EQ(fs::file_size(folder / "Bidhaven.00000.log"), 81920u);
  const std::string fresh = testsupport::readFile(log);
  EXPECT_NE(fresh.find(" next \r\n"), std::string::npos);
  EXPECT_EQ(fresh.find("\r\n"), fresh.size() - 2);  // one line
}

TEST(LogArchive, TheTwentyFirstArchiveDeletesTheLowest) {
  const fs::path folder = testsupport::freshDir("log");
  for (int n = 3; n <= 22; ++n) {  // 20 archives, numbered from 3
    char name[64];
    std::snprintf(name, sizeof name, "Bidhaven.%05d.log", n);
    testsupport::writeFile(folder / name, "old\r\n");
  }
  testsupport::writeFile(folder / "Bidhaven.other.log", "not an archive\r\n");
  // Only 20 bytes are left below the limit of 81920, less than the timestamp of a record takes, so
  // the next write must archive this file.
  testsupport::writeFile(folder / "Bidhaven.log", std::string(81900, 'z'));
  ASSERT_TRUE(Logging::Install(SettingsIn(folder)));
  HelperLog().Info("rolls over");
  EXPECT_FALSE(fs::exists(folder / "Bidhaven.00003.log"));
  EXPECT_TRUE(fs::exists(folder / "Bidhaven.00004.log"));
  // The new archive takes the highest existing number plus one, 22 + 1, and does not reuse the
  // free numbers 0 to 2.
  ASSERT_TRUE(fs::exists(folder / "Bidhaven.00023.log"));
  // The old content had no line end, and its size is still 81900: nothing is added to a file that
  // is about to be archived.
  EXPECT_EQ(fs::file_size(folder / "Bidhaven.00023.log"), 81900u);
  // A name without a five-digit number is neither counted as an archive nor deleted as one.
  EXPECT_TRUE(fs::exists(folder / "Bidhaven.other.log"));
  size_t archives = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    archives += std::regex_match(e.path().filename().string(), std::regex(R"(Bidhaven\.\d{5}\.log)"));
  }
  EXPECT_EQ(archives, 20u);
}

// ---- A full disk ----
#ifndef _WIN32

// The log on a small file system of its own (a tmpfs; mounting needs root, as in CI).
class FullLogDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_ = testsupport::freshDir("small-disk");
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
    mounted_ = true;
  }
  // GoogleTest calls this even when SetUp skipped the test, hence the flag. MNT_DETACH lets the
  // unmount go through while a file on the disk is still open.
  void TearDown() override {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }

  // Takes every free block with a filler file.
  void Fill() {
    const int fd = ::open((mount_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'f');
    // Writes 4096 bytes at a time until a write fails or comes up short, then halves the size down
    // to single bytes, so that no smaller gap is left over.
    for (size_t n = chunk.size(); n > 0; n /= 2) {
      while (::write(fd, chunk.data(), n) == static_cast<ssize_t>(n)) {
      }
    }
    ::close(fd);
  }

  fs::path mount_;
  bool mounted_ = false;
};

// A record goes in whole or not at all; when space comes back, the next record is preceded by
// one that says how many were lost, and every line of the log is whole.
TEST_F(FullLogDisk, RecordsAreWholeOrLostAndTheLossIsCounted) {
  const fs::path folder = mount_ / "log";
  ASSERT_TRUE(Logging::Install(SettingsIn(folder)));
  // Written while there is room, so the folder, the log file and its first block already exist
  // when the disk fills up.
  HelperLog().Info("before the disk filled");
  Fill();
  // Each record is longer than what is left of the log file's last block, so it would begin
  // there and break off.
  for (int i = 0; i < 3; ++i) HelperLog().Info("lost " + std::to_string(i) + " " + std::string(6000, 'x'));
  const std::string whileFull = testsupport::readFile(folder / "Bidhaven.log");
  EXPECT_EQ(whileFull.find("lost "), std::string::npos);
  ASSERT_TRUE(fs::remove(mount_ / "filler"));
  // This is the first write after space is freed. It must bring out the loss report ahead of
  // itself, which makes four lines in all: before, the report, after, and on.
  HelperLog().Info("after " + std::string(6000, 'y'));
  HelperLog().Info("and on");

  const std::string text = testsupport::readFile(folder / "Bidhaven.log");
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  // The dot does not match a carriage return or line feed, so a stray line break inside a record
  // fails the match. The space at the end belongs to the layout.
  const std::regex whole(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{4} (Info|Warn) \[[ \d]{5}/[ \d]{3}\] BidhavenHelper \S+ .* )");
  std::vector<std::string> lines;
  // Steps over the two bytes of each line end. A last line without one fails the assertion below.
  for (size_t at = 0, end; at < text.size(); at = end + 2) {
    end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(text.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 4u) << text.substr(0, 2000);
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line.substr(0, 200);
  EXPECT_NE(lines[0].find(" Info "), std::string::npos);
  EXPECT_NE(lines[0].find("before the disk filled"), std::string::npos);
  EXPECT_NE(lines[1].find(" Warn "), std::string::npos);
  EXPECT_NE(lines[1].find(" Write 3 log records were lost: the log could not be written (No space left on device) "),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(" after yyy"), std::string::npos);
  EXPECT_NE(lines[3].find(" and on "), std::string::npos);
}

#endif  // !_WIN32

// A line left unfinished by something else (a writer killed mid-line) is ended before the next
// record, which starts a line of its own.
TEST(LogLine, ATornLineIsEndedBeforeTheNextRecord) {
  const fs::path folder = testsupport::freshDir("log");
  const std::string torn = "2011-08-14 10:34:47.9800 Info [  123/456] BidhavenHelper Cut off mid";
  testsupport::writeFile(folder / "Bidhaven.log", torn);
  ASSERT_TRUE(Logging::Install(SettingsIn(folder)));
  WriteGreeting();
  const std::string text = testsupport::readFile(folder / "Bidhaven.log");
  // The torn text stays as it was and gains only a line end.
  EXPECT_EQ(text.substr(0, torn.size() + 2), torn + "\r\n") << text;
  const std::string next = text.substr(torn.size() + 2);
  EXPECT_TRUE(std::regex_match(next, std::regex(R"(\d{4}-.* Info \[[ \d]{5}/[ \d]{3}\] BidhavenHelper WriteGreeting Initialized with 5 \r\n)")))
      << text;
}

// ---- Configuration ----

TEST(LogConfiguration, TheInstalledFileHoldsTheSettings) {
  const LogSettings s = ReadLogConfiguration(std::string(BIDHAVEN_SOURCE_DIR) + "/WebPagePlugin/nlog.config");
  // The file writes the folder as %LOCALAPPDATA%\Kel.Bidhaven\log. Reading it puts the user's data
  // folder in place of the variable and turns the backslashes into path separators.
  EXPECT_EQ(s.Folder, platform::userDataHome() / "Kel.Bidhaven" / "log");
  EXPECT_EQ(s.FileName, "Bidhaven.log");
  EXPECT_EQ(s.ArchiveFileName, "Bidhaven.{#####}.log");
  EXPECT_EQ(s.ArchiveAboveSize, 81920u);
  EXPECT_EQ(s.MaxArchiveFiles, 20u);
  EXPECT_EQ(s.MinLevel, LogLevel::Info);
}

TEST(LogConfiguration, InvalidFilesAreRefusedWithAReason) {
  const std::string good = testsupport::readFile(std::string(BIDHAVEN_SOURCE_DIR) + "/WebPagePlugin/nlog.config");
  // Each case makes one replacement in the installed file, so it is refused for that change alone.
  // `reason` is a piece of the expected exception text.
  const struct {
    const char* name;
    std::string from, to;
    const char* reason;
  } cases[] = {
      {"not key-value", "file = Bidhaven.log", "<nlog><targets/></nlog>", "expected"},
      {"unknown key", "loggers = *", "loggers = *\ncolor = red", "unknown setting"},
      {"missing key", "minLevel = Info", "", "missing \"minLevel\""},
      {"bad size", "archiveAboveSize = 81920", "archiveAboveSize = 80k", "not a number"},
      {"relative folder", "folder = %LOCALAPPDATA%\\Kel.Bidhaven\\log", "folder = logs", "absolute"},
      {"path as file", "file = Bidhaven.log", "file = ../../etc/x", "plain file name"},
      {"no sequence", "archiveFileName = Bidhaven.{#####}.log", "archiveFileName = Bidhaven.log", "{#####}"},
      {"bad level", "minLevel = Info", "minLevel = Chatty", "unknown level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = good;
    const auto at = text.find(c.from);
    // Rewording a setting in nlog.config stops the test here, so that a case cannot run on an
    // unchanged file.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.from.size(), c.to);
    const fs::path file = testsupport::freshDir("cfg") / "nlog.config";
    testsupport::writeFile(file, text);
    try {
      ReadLogConfiguration(file);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST(LogConfiguration, MissingFileLeavesTheComponentWorkingWithoutRecords) {
  const fs::path empty = testsupport::freshDir("no-config");
  testing::internal::CaptureStdout();
  Logging::StartFrom(empty);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("nlog.config"), std::string::npos) << out;
  // Settings installed by an earlier test in the same process must not survive a failed start.
  EXPECT_FALSE(Logging::CurrentLogFile().has_value());
#ifndef _WIN32
  helpertest::HarnessOptions o;
  o.location = "https://evil.example/";
  helpertest::HelperHarness h(o);
  ASSERT_EQ(h.createResult(), S_OK);
  EXPECT_EQ(h.MessageBoxes().size(), 1u);  // the refusal is still shown
  EXPECT_FALSE(fs::exists(helpertest::HelperHarness::LogFolder()));
#endif
}

TEST(LogConfiguration, InvalidFileIsReportedOnStandardOutput) {
  const fs::path folder = testsupport::freshDir("bad-config");
  testsupport::writeFile(folder / "nlog.config", "format = bidhaven-log 2\n");
  testing::internal::CaptureStdout();
  Logging::StartFrom(folder);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("format"), std::string::npos) << out;
  // Logging without a configuration must do no harm: the call returns, and no log folder appears.
  HelperLog().Error("goes nowhere");
  EXPECT_FALSE(Logging::CurrentLogFile().has_value());
  EXPECT_FALSE(fs::exists(platform::userDataHome() / "Kel.Bidhaven" / "log"));
}

TEST(LogPattern, NumberedPlaceholders) {
  // A placeholder without a matching argument stays in the text as written, as does a lone brace
  // or a number too large for an int. Doubled braces become single and are not read again: "{{0}}
  // {0}" with "x" gives "{0} x".
  const struct {
    const char* pattern;
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {"Initialized with {0}", {"-5"}, "Initialized with -5"},
      {"{1}{0}{1}", {"a", "b"}, "bab"},
      {"{{0}} {0}", {"x"}, "{0} x"},
      {"{2} missing", {"a"}, "{2} missing"},
      {"{x} {", {"a"}, "{x} {"},
      {"{99999999999} big", {"a"}, "{99999999999} big"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatPattern(c.pattern, c.args), c.expected) << c.pattern;
  EXPECT_EQ(BareFunctionName("void Kel::Bidhaven::WebPagePlugin::BidhavenHelper::PluginInit(int32_t)"), "PluginInit");
  // The first parenthesis here belongs to a template argument, and the return type has "::" of its
  // own, so cutting at the first of either would give the wrong name.
  EXPECT_EQ(BareFunctionName("std::optional<std::string> ns::C<int(int)>::Load()"), "Load");
}

}  // namespace
