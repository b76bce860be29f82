// The hive files: concurrent processes, a writer killed mid-transaction, corrupt, locked and
// unwritable hives, file modes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "registry_test_util.h"
#include "test_support.h"

using namespace regtest;
namespace reg = platform::registry;
namespace fs = std::filesystem;

namespace {

// Runs `body` in a child process; returns its exit status (or -signal).
pid_t spawn(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
    }
    _exit(rc);
  }
  return pid;
}

int waitFor(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

std::u16string u(const std::string& s) { return reg::utf16(s); }

}  // namespace

TEST(Storage, HiveFilesLiveWhereTheLocationsSayWithPrivateUserHive) {
  umask(077);  // a strict umask must not hide the machine hive from other users
  ASSERT_EQ(reg::createKey(HKEY_CURRENT_USER, u"Software\\Kel"), ERROR_SUCCESS);
  ASSERT_EQ(reg::createKey(HKEY_LOCAL_MACHINE, u"Software\\Kel"), ERROR_SUCCESS);
  const fs::path& root = testsupport::root();
  EXPECT_EQ(reg::userHivePath(), root / "home/.config/bidhaven/registry/user.db");
  EXPECT_EQ(reg::machineHivePath(), root / "var/lib/bidhaven/registry/machine.db");
  struct stat st{};
  ASSERT_EQ(stat(reg::userHivePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(reg::userHivePath().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(reg::machineHivePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (const fs::path& dir : {reg::machineHivePath().parent_path(), reg::machineHivePath().parent_path().parent_path()}) {
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << dir;
  }
}

TEST(Storage, ReadingCreatesNoHiveAndAMissingHiveIsEmpty) {
  EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, u"CLSID"));
  std::u16string s;
  EXPECT_EQ(reg::readString(HKEY_LOCAL_MACHINE, u"Software\\X", u"", s), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(subkeyNames(HKEY_LOCAL_MACHINE).empty());
  EXPECT_FALSE(fs::exists(reg::machineHivePath()));
  EXPECT_FALSE(fs::exists(reg::userHivePath()));
}

TEST(Storage, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kPerChild = 60;
  auto writer = [&](int child) {
    return [=]() -> int {
      for (int i = 0; i < kPerChild; ++i) {
        std::string n = std::to_string(child) + "_" + std::to_string(i);
        if (reg::writeDword(HKEY_CURRENT_USER, u("Software\\Shared"), u("v" + n), static_cast<DWORD>(i)) != ERROR_SUCCESS) return 1;
        if (reg::createKey(HKEY_LOCAL_MACHINE, u("Software\\Kel\\C" + std::to_string(child) + "\\K" + std::to_string(i))) != ERROR_SUCCESS) return 2;
        if (reg::createKey(HKEY_CURRENT_USER, u("Software\\Same\\Path\\" + std::to_string(i))) != ERROR_SUCCESS) return 3;
      }
      return 0;
    };
  };
  pid_t a = spawn(writer(0));
  pid_t b = spawn(writer(1));
  EXPECT_EQ(waitFor(a), 0);
  EXPECT_EQ(waitFor(b), 0);

  UniqueHKey shared;
  ASSERT_EQ(open(HKEY_CURRENT_USER, u"Software\\Shared", shared, KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(valueNames(shared.get()).size(), 2u * kPerChild);
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kPerChild; ++i) {
      DWORD v = 12345;
      EXPECT_EQ(reg::readDword(shared.get(), u"", u("v" + std::to_string(c) + "_" + std::to_string(i)), v), ERROR_SUCCESS);
      EXPECT_EQ(v, static_cast<DWORD>(i));
    }
    UniqueHKey ck;
    ASSERT_EQ(open(HKEY_LOCAL_MACHINE, u("Software\\Kel\\C" + std::to_string(c)), ck, KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(subkeyNames(ck.get()).size(), static_cast<size_t>(kPerChild));
  }
  // Both created the same keys: each exists once.
  UniqueHKey same;
  ASSERT_EQ(open(HKEY_CURRENT_USER, u"Software\\Same\\Path", same, KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(subkeyNames(same.get()).size(), static_cast<size_t>(kPerChild));
}

TEST(Storage, AWriterKilledMidTransactionLosesNothingCommittedAndLeavesNoHalfKey) {
  // The child creates deep keys (one transaction for the whole path) and deletes older trees;
  // it announces each step before starting it and after committing it. The parent kills it
  // at varying moments after an announced start, then checks what is left.
  constexpr int kDepth = 30;
  std::u16string chain;
  for (int d = 0; d < kDepth; ++d) chain += u"\\L" + u(std::to_string(d));
  auto tree = [](int i) { return u"Software\\Kill\\T" + u(std::to_string(i)); };

  int lastCommitted = -1;
  const int delaysUs[] = {0, 100, 300, 700, 1500, 3000};
  for (int delay : delaysUs) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int first = lastCommitted + 1;
    pid_t pid = spawn([&, first]() -> int {
      close(fds[0]);
      for (int i = first;; ++i) {
        int starting = 2 * i, committed = 2 * i + 1;
        if (write(fds[1], &starting, sizeof starting) != sizeof starting) return 4;
        UniqueHKey leaf;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, (tree(i) + chain).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            leaf.put(), nullptr) != ERROR_SUCCESS) return 1;
        if (reg::writeDword(leaf.get(), u"", u"n", static_cast<DWORD>(i)) != ERROR_SUCCESS) return 2;
        if (i >= 3 && RegDeleteTreeW(HKEY_CURRENT_USER, tree(i - 3).c_str()) != ERROR_SUCCESS) return 3;
        if (write(fds[1], &committed, sizeof committed) != sizeof committed) return 4;
      }
    });
    close(fds[1]);
    int msg = 0;
    bool killed = false;
    while (read(fds[0], &msg, sizeof msg) == sizeof msg) {
      if (msg % 2 == 1) lastCommitted = msg / 2;
      if (!killed && msg % 2 == 0 && msg / 2 >= first + 3) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        kill(pid, SIGKILL);
        killed = true;  // keep reading: commits announced before the kill still count
      }
    }
    close(fds[0]);
    ASSERT_EQ(waitFor(pid), -SIGKILL);
    ASSERT_GE(lastCommitted, first);

    // Everything announced as committed is there; each tree left is whole.
    for (int i = std::max(0, lastCommitted - 2); i <= lastCommitted; ++i) {
      DWORD v = 0;
      EXPECT_EQ(reg::readDword(HKEY_CURRENT_USER, tree(i) + chain, u"n", v), ERROR_SUCCESS) << i;
      EXPECT_EQ(v, static_cast<DWORD>(i));
    }
    EXPECT_FALSE(exists(HKEY_CURRENT_USER, tree(lastCommitted - 3)));
    UniqueHKey kill;
    ASSERT_EQ(open(HKEY_CURRENT_USER, u"Software\\Kill", kill, KEY_READ), ERROR_SUCCESS);
    for (const auto& name : subkeyNames(kill.get())) {
      std::u16string path = u"Software\\Kill\\" + name;
      EXPECT_TRUE(exists(HKEY_CURRENT_USER, path + chain)) << reg::utf8(path) << " is half-written or half-deleted";
    }
  }
}

TEST(Storage, ACorruptHiveGivesAnErrorNotAnEmptyAnswer) {
  ASSERT_EQ(reg::writeString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Kel.X", u"", u"m"), ERROR_SUCCESS);
  // A user hive that is not a database at all.
  testsupport::writeFile(reg::userHivePath(), std::string(8192, 'x'));
  std::u16string s;
  EXPECT_EQ(reg::readString(HKEY_CURRENT_USER, u"Software", u"", s), ERROR_BADDB);
  EXPECT_EQ(reg::readString(HKEY_CLASSES_ROOT, u"Kel.X", u"", s), ERROR_BADDB);  // the merge needs both
  EXPECT_NE(reg::lastFailureDetail().find("user.db"), std::string::npos) << reg::lastFailureDetail();
  EXPECT_EQ(reg::createKey(HKEY_CURRENT_USER, u"Software\\Y"), ERROR_BADDB);
  EXPECT_EQ(testsupport::readFile(reg::userHivePath()), std::string(8192, 'x'));  // left for inspection
  EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Kel.X", u""), u"m");  // the other hive still works

  // A database of another layout.
  fs::remove(reg::userHivePath());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(reg::userHivePath().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE unrelated(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(reg::readString(HKEY_CURRENT_USER, u"Software", u"", s), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(reg::createKey(HKEY_CURRENT_USER, u"Software\\Y"), ERROR_REGISTRY_CORRUPT);

  // Our layout with a table damaged.
  fs::remove(reg::userHivePath());
  ASSERT_EQ(reg::createKey(HKEY_CURRENT_USER, u"Software\\Y"), ERROR_SUCCESS);
  ASSERT_EQ(sqlite3_open(reg::userHivePath().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE vals", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(reg::readString(HKEY_CURRENT_USER, u"Software\\Y", u"", s), ERROR_REGISTRY_CORRUPT);
}

TEST(Storage, AHiveReplacedUnderAnOpenKeyReportsTheKeyDeleted) {
  UniqueHKey k = create(HKEY_CURRENT_USER, u"Software\\Replaced");
  ASSERT_EQ(setString(k.get(), u"v", u"1"), ERROR_SUCCESS);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(reg::userHivePath().string() + suffix);
  create(HKEY_CURRENT_USER, u"Software\\Replaced");  // same path, new file
  DWORD cb = 0;
  EXPECT_EQ(RegQueryValueExW(k.get(), u"v", nullptr, nullptr, nullptr, &cb), ERROR_KEY_DELETED);
}

namespace {

// The sqlite3 shell, started afresh, standing in for another program that holds a hive.
class Shell {
 public:
  explicit Shell(const fs::path& db) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      execlp("sqlite3", "sqlite3", "-batch", db.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Shell() { finish(); }
  void send(const std::string& sql) { ASSERT_EQ(write(in_, sql.data(), sql.size()), static_cast<ssize_t>(sql.size())); }
  // Reads output lines until `want` (true) or the end of the output (false).
  bool waitFor(const std::string& want) {
    std::string l;
    char c;
    while (read(out_, &c, 1) == 1) {
      if (c != '\n') {
        l += c;
      } else if (l == want) {
        return true;
      } else {
        l.clear();
      }
    }
    return false;
  }
  int finish() {
    if (pid_ <= 0) return -1;
    close(in_);  // end of input: the shell ends its session and quits
    close(out_);
    int rc = ::waitFor(pid_);
    pid_ = 0;
    return rc;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

}  // namespace

TEST(Storage, ALockedHiveFailsWithSharingViolationAfterTheBusyTimeout) {
  // Set up by the tool, so that this process has no hive open when the shell takes it.
  ASSERT_EQ(testsupport::run(std::string(BIDHAVEN_BIN_DIR) + "/bhreg set 'HKLM\\Software\\Locked' v REG_SZ before").status, 0);
  reg::setBusyTimeout(200);

  // A program holding the hive exclusively: reads and writes give up with a clear code.
  {
    Shell sh(reg::machineHivePath());
    sh.send("PRAGMA locking_mode=EXCLUSIVE;\nBEGIN EXCLUSIVE;\nUPDATE keys SET written = written;\nSELECT 'locked';\n");
    ASSERT_TRUE(sh.waitFor("locked"));
    auto t0 = std::chrono::steady_clock::now();
    std::u16string s;
    EXPECT_EQ(reg::readString(HKEY_LOCAL_MACHINE, u"Software\\Locked", u"v", s), ERROR_SHARING_VIOLATION);
    EXPECT_NE(reg::lastFailureDetail().find("locked by another process"), std::string::npos) << reg::lastFailureDetail();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    WCHAR name[64];
    DWORD cch = 64;
    EXPECT_EQ(RegEnumKeyExW(HKEY_LOCAL_MACHINE, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_SHARING_VIOLATION);  // not "no more items"
    EXPECT_EQ(reg::writeString(HKEY_LOCAL_MACHINE, u"Software\\Locked", u"v", u"during"), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(sh.finish(), 0);
  }
  EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, u"Software\\Locked", u"v"), u"before");

  // A program in the middle of a long write: others' writes wait and give up, reads go on.
  {
    Shell sh(reg::machineHivePath());
    sh.send("BEGIN IMMEDIATE;\nUPDATE keys SET written = written;\nSELECT 'writing';\n");
    ASSERT_TRUE(sh.waitFor("writing"));
    EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, u"Software\\Locked", u"v"), u"before");
    EXPECT_EQ(reg::writeString(HKEY_LOCAL_MACHINE, u"Software\\Locked", u"v", u"during"), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(sh.finish(), 0);
  }
  EXPECT_EQ(reg::writeString(HKEY_LOCAL_MACHINE, u"Software\\Locked", u"v", u"after"), ERROR_SUCCESS);
  EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, u"Software\\Locked", u"v"), u"after");
}

TEST(Storage, AnotherUserReadsTheMachineHiveButCannotWriteIt) {
  // The machine hive belongs to its administrator; an ordinary user only reads it. Both run
  // as fresh processes (this one has no hive open when they start), as they would for real.
  pid_t admin = spawn([]() -> int {
    return reg::writeString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Kel.Shared", u"", u"m") == ERROR_SUCCESS ? 0 : 1;
  });
  ASSERT_EQ(waitFor(admin), 0);
  ASSERT_EQ(chmod(testsupport::root().c_str(), 0755), 0);
  if (geteuid() != 0) {
    // Without root, stand in for the other user by taking write permission away.
    ASSERT_EQ(chmod(reg::machineHivePath().parent_path().c_str(), 0555), 0);
    for (const char* suffix : {"", "-wal", "-shm"}) chmod((reg::machineHivePath().string() + suffix).c_str(), 0444);
  }
  const bool root = geteuid() == 0;
  pid_t pid = spawn([&]() -> int {
    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
    std::u16string s;
    if (reg::readString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Kel.Shared", u"", s) != ERROR_SUCCESS || s != u"m") return 1;
    if (reg::writeString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Kel.Shared", u"", u"x") != ERROR_ACCESS_DENIED) return 2;
    if (reg::createKey(HKEY_LOCAL_MACHINE, u"Software\\New") != ERROR_ACCESS_DENIED) return 3;
    // A home the user may not write to: the user's own writes are refused too.
    if (root && reg::createKey(HKEY_CURRENT_USER, u"Software\\Mine") != ERROR_ACCESS_DENIED) return 4;
    return 0;
  });
  EXPECT_EQ(waitFor(pid), 0);
  chmod(reg::machineHivePath().parent_path().c_str(), 0755);
  EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Kel.Shared", u""), u"m");
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, u"Software\\New"));
}
