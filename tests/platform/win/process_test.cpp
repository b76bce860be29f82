/*
 * Checks the process layer: tick counts, ids, command line splitting, and starting, waiting for
 * and closing child processes. The start tests run a small child program that writes what it
 * received into a report in its working folder. A helper starts it and captures the last error, a
 * second one waits, takes the exit code and closes both handles, and a third reads the report.
 * That order matters, because the report is complete only once the child has ended. Environment
 * variables and descriptors are shared by the whole process, so tests set them just before a start
 * and undo them afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/process.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }  // ASCII paths

// "key=value" lines of the child's report.
std::map<std::string, std::string> readReport(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::ifstream in(dir / "child-report.txt");
  for (std::string line; std::getline(in, line);) {
    // Splitting at the first "=" keeps any further ones in the value. A missing report gives an
    // empty map, so later lookups yield empty strings and the comparisons fail with a readable
    // message.
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

struct Started {
  BOOL ok = FALSE;
  DWORD error = 0;
  PROCESS_INFORMATION pi{};
};

// A null application, a null command line and an empty folder are each passed on as null pointers.
// The command line is handed over as writable storage because CreateProcessW takes a non-const
// buffer for it.
Started start(const std::u16string* app, std::u16string* cmd, const fs::path& dir, BOOL inherit = FALSE,
              DWORD flags = 0, void* env = nullptr) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // This string must stay alive until the call returns, since only its pointer is passed.
  std::u16string wdir = wide(dir.string());
  Started s;
  s.ok = CreateProcessW(app ? app->c_str() : nullptr, cmd ? cmd->data() : nullptr, nullptr, nullptr, inherit,
                        flags | NORMAL_PRIORITY_CLASS, env, dir.empty() ? nullptr : wdir.c_str(), &si, &s.pi);
  // The error is taken right after the call, before anything else can change it. It means
  // something only when ok is FALSE.
  s.error = GetLastError();
  return s;
}

// Use this once per successful start: afterwards both handles are closed and their values in the
// struct are stale.
DWORD finish(const Started& s) {
  EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, INFINITE), WAIT_OBJECT_0);
  // The start value is one that no child here returns, so an exit code that was never written
  // would be noticed.
  DWORD code = 12345;
  EXPECT_TRUE(GetExitCodeProcess(s.pi.hProcess, &code));
  EXPECT_TRUE(CloseHandle(s.pi.hThread));
  EXPECT_TRUE(CloseHandle(s.pi.hProcess));
  return code;
}

TEST(TickCount, IsThirtyTwoBitsAndTurnsNegativeWithPercentD) {
  static_assert(sizeof(GetTickCount()) == 4);
  ULONGLONG t64 = GetTickCount64();
  DWORD t32 = GetTickCount();
  // Unsigned subtraction works modulo 2^32, so the difference stays small even if the 32-bit count
  // wraps between the two reads.
  EXPECT_LT(static_cast<DWORD>(t32 - static_cast<DWORD>(t64)), 1000u);  // same clock, low 32 bits

  // After about 24.9 days of uptime "%d" shows a minus sign (the bootstrapper's folder name).
  setenv("BIDHAVEN_TICK_OFFSET_MS", std::to_string((1ull << 31) + 60000 - t64).c_str(), 1);
  char buf[16];
  // The offset puts the count about 60000 ms past 2^31. That is 2147543648, which as a signed
  // 32-bit number reads -2147423648.
  std::snprintf(buf, sizeof buf, "%d", static_cast<int>(GetTickCount()));
  EXPECT_EQ(buf[0], '-') << buf;
  // After about 49.7 days it wraps to small numbers again, while the 64-bit count goes on.
  setenv("BIDHAVEN_TICK_OFFSET_MS", std::to_string(1ull << 32).c_str(), 1);
  // An offset of 2^32 leaves the low 32 bits unchanged, so the 32-bit count differs from t32 only
  // by the time that has passed. The 64-bit count shows the full offset.
  EXPECT_LT(static_cast<DWORD>(GetTickCount() - t32), 60000u);
  EXPECT_GE(GetTickCount64(), t64 + (1ull << 32));
  unsetenv("BIDHAVEN_TICK_OFFSET_MS");
}

TEST(Ids, ProcessAndKernelThreadIds) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  DWORD mine = GetCurrentThreadId();
  EXPECT_EQ(mine, static_cast<DWORD>(gettid()));
  DWORD other = 0, otherKernel = 0;
  // The join comes before the checks, so both ids are written by the time they are read.
  std::thread([&] {
    other = GetCurrentThreadId();
    otherKernel = static_cast<DWORD>(gettid());
  }).join();
  EXPECT_NE(other, mine);
  EXPECT_EQ(other, otherKernel);
}

// An odd run of backslashes before a quote gives half of them, rounded down, plus a literal quote:
// three backslashes and a quote become one backslash and a quote. A pair of empty quotes is still
// an argument, while a line of blanks has none.
TEST(CommandLine, SplitsByWindowsRules) {
  struct Case {
    const char16_t* line;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"prog a b", {u"prog", u"a", u"b"}},
      {u"\"C:\\Program Files\\x.exe\" \"two words\"", {u"C:\\Program Files\\x.exe", u"two words"}},
      {u"p a\\\\b c\\\\\\\"d", {u"p", u"a\\\\b", u"c\\\"d"}},   // backslashes literal unless before a quote
      {u"p \"a\\\\\" b", {u"p", u"a\\", u"b"}},                  // 2n backslashes + quote
      {u"p \"say \"\"hi\"\"\"", {u"p", u"say \"hi\""}},           // "" inside quotes
      {u"p \"\"", {u"p", u""}},
      {u"  \t", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::commandLineToArgv(c.line), c.args);
}

// The bootstrapper's start: full path as application name, no command line, a working folder.
struct InheritCase {
  BOOL inherit;
  // The word the child writes for descriptor 77, "open" or "closed".
  const char* fd77;
};
void PrintTo(const InheritCase& c, std::ostream* os) { *os << "inherit=" << c.inherit; }

class StartProgram : public ::testing::TestWithParam<InheritCase> {};

TEST_P(StartProgram, WorkingFolderOwnPathAndOnlyInheritedDescriptors) {
  auto dir = testsupport::freshDir("child");
  // A descriptor without close-on-exec, as a careless library might leave one.
  int fd = open(dir.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The number is the one the child probes. A descriptor made by dup2 has close-on-exec cleared,
  // so it would reach the child unless the start itself closes it.
  ASSERT_EQ(dup2(fd, 77), 77);
  close(fd);
  setenv("BIDHAVEN_TEST_CHILD_ENV", "from parent", 1);

  std::u16string app = wide(WIN_TEST_CHILD);
  Started s = start(&app, nullptr, dir, GetParam().inherit);
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_NE(s.pi.dwProcessId, 0u);
  EXPECT_EQ(GetProcessId(s.pi.hProcess), s.pi.dwProcessId);
  // Waiting here also ensures that the report is fully written before it is read.
  EXPECT_EQ(finish(s), 0u);
  close(77);
  unsetenv("BIDHAVEN_TEST_CHILD_ENV");

  auto report = readReport(dir);
  EXPECT_EQ(report["argc"], "1");
  // With no command line given, the application path becomes the child's only argument.
  EXPECT_EQ(report["argv0"], WIN_TEST_CHILD);
  EXPECT_EQ(fs::path(report["cwd"]), dir);
  EXPECT_EQ(report["fd77"], GetParam().fd77);
  EXPECT_EQ(report["env"], "from parent");
}

INSTANTIATE_TEST_SUITE_P(Inherit, StartProgram,
                         ::testing::Values(InheritCase{FALSE, "closed"}, InheritCase{TRUE, "open"}),
    [](const auto& info) { return std::string(info.param.inherit ? "Inherited" : "NotInherited"); });

TEST(StartProgramWith, CommandLineEnvironmentBlockAndMappedDrive) {
  auto dir = testsupport::freshDir("cmd");
  // The program through a drive letter, the command line split into the child's argv.
  setenv("BIDHAVEN_DRIVES", ("x=" + fs::path(WIN_TEST_CHILD).parent_path().string()).c_str(), 1);
  // The drive is written as "X:" here but configured as "x", so the lookup has to ignore case.
  std::u16string app = u"X:\\" + wide(fs::path(WIN_TEST_CHILD).filename().string());
  // The application path decides which program runs, and the first word here only becomes argv[0].
  // Together with "two words", "--exit" and "3" that makes four arguments.
  std::u16string cmd = u"child.exe \"two words\" --exit 3";
  // An environment block is a run of NUL-terminated "name=value" strings closed by one more NUL.
  // The NULs are appended as characters because a literal would end at the first one. The child
  // must see the value in UTF-8.
  std::u16string env = std::u16string(u"BIDHAVEN_TEST_CHILD_ENV=Grüße") + u'\0' + u"PATH=/usr/bin" + u'\0' + u'\0';
  Started s = start(&app, &cmd, dir, FALSE, CREATE_UNICODE_ENVIRONMENT, env.data());
  unsetenv("BIDHAVEN_DRIVES");
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(finish(s), 3u);
  auto report = readReport(dir);
  EXPECT_EQ(report["argc"], "4");
  EXPECT_EQ(report["argv0"], "child.exe");
  EXPECT_EQ(report["argv1"], "two words");
  EXPECT_EQ(report["env"], "Grüße");
}

// Each row fails for one reason. "notexec" has no execute permission, while "noshebang" has it but
// is no format the kernel can run, so they give different errors. A missing working folder gives
// ERROR_DIRECTORY although the program itself exists.
TEST(StartProgramWith, FailuresGiveWindowsErrors) {
  auto dir = testsupport::freshDir("bad");
  testsupport::writeFile(dir / "notexec", "data");
  testsupport::writeFile(dir / "noshebang", "not a program\n");
  chmod((dir / "noshebang").c_str(), 0755);
  struct Case {
    std::string app;
    fs::path workDir;
    DWORD error;
  } cases[] = {
      {(dir / "missing").string(), dir, ERROR_FILE_NOT_FOUND},
      {(dir / "no-folder" / "missing").string(), dir, ERROR_PATH_NOT_FOUND},
      {(dir / "notexec").string(), dir, ERROR_ACCESS_DENIED},
      {dir.string(), dir, ERROR_ACCESS_DENIED},
      {(dir / "noshebang").string(), dir, ERROR_BAD_EXE_FORMAT},
      {WIN_TEST_CHILD, dir / "no-such-folder", ERROR_DIRECTORY},
      {"d:\\unmapped\\setup.exe", dir, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    std::u16string app = wide(c.app);
    Started s = start(&app, nullptr, c.workDir);
    EXPECT_FALSE(s.ok) << c.app;
    EXPECT_EQ(s.error, c.error) << c.app;
  }
  // With neither an application nor a command line there is nothing to start.
  Started none = start(nullptr, nullptr, dir);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error, ERROR_INVALID_PARAMETER);
}

TEST(ProcessHandles, WaitTimesOutWhileRunningAndClosedHandlesAreRejected) {
  auto dir = testsupport::freshDir("wait");
  auto fifo = dir / "fifo";
  // Opening a fifo for reading blocks until a writer opens it, which holds the child in place
  // without relying on timing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::u16string app = wide(WIN_TEST_CHILD);
  std::u16string cmd = u"child --wait " + wide(fifo.string()) + u" --exit 7";
  Started s = start(&app, &cmd, dir);
  ASSERT_TRUE(s.ok) << s.error;

  // The child blocks on the fifo until we write: it is surely still running.
  EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 50), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(s.pi.hProcess, &code));
  // Asking a running process for its exit code succeeds and gives this placeholder, so only a
  // finished wait makes the code final.
  EXPECT_EQ(code, STILL_ACTIVE);
  { std::ofstream(fifo) << "go\n"; }
  // The temporary stream above closes the fifo at the end of its statement, so the child reads to
  // the end and exits. The thread handle is signalled then too.
  EXPECT_EQ(WaitForSingleObject(s.pi.hThread, INFINITE), WAIT_OBJECT_0);
  // The value is kept so that it can be used after finish has closed the handle.
  HANDLE process = s.pi.hProcess;
  EXPECT_EQ(finish(s), 7u);

  EXPECT_FALSE(CloseHandle(process));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A value that was never handed out as a handle is rejected in the same way as a closed one.
  EXPECT_FALSE(GetExitCodeProcess(reinterpret_cast<HANDLE>(0x12345), &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

char processState(DWORD pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;  // gone
  // The state letter follows the program name, which stands in parentheses and may itself contain
  // spaces or ")". Searching for the last ")" and skipping two characters finds it: "812 (child) Z
  // 1" gives 'Z'.
  auto paren = stat.rfind(')');
  return paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

TEST(ProcessHandles, ClosingWithoutWaitingLeavesTheChildRunningAndNoZombieBehind) {
  auto dir = testsupport::freshDir("detached");
  std::u16string app = wide(WIN_TEST_CHILD);
  Started s = start(&app, nullptr, dir);
  ASSERT_TRUE(s.ok) << s.error;
  DWORD pid = s.pi.dwProcessId;
  EXPECT_TRUE(CloseHandle(s.pi.hThread));
  EXPECT_TRUE(CloseHandle(s.pi.hProcess));  // returns at once, as the bootstrapper's does

  // The child goes on and ends; with no handle left nobody waits, so it is a zombie ...
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The loop ends when the child is a zombie or already gone. The deadline keeps a stuck child
  // from hanging the test.
  while (processState(pid) != 'Z' && processState(pid) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(readReport(dir)["argc"], "1");
  // ... until the next start reaps it.
  auto dir2 = testsupport::freshDir("detached2");
  Started next = start(&app, nullptr, dir2);
  ASSERT_TRUE(next.ok);
  finish(next);
  // A state of 0 means that the entry under /proc has disappeared, so the first child has been
  // reaped.
  EXPECT_EQ(processState(pid), 0) << "child " << pid << " left behind";
}

}  // namespace
