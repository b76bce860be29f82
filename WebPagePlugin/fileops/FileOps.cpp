// The helper's file calls over POSIX (see FileOps.h).
#include "WebPagePlugin/fileops/FileOps.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/win/errors.h"
#include "platform/win/text.h"

namespace Kel::Bidhaven::WebPagePlugin::fileops {

fs::path PathFromUtf8(std::string_view utf8) { return fs::path(std::string(utf8)); }
std::string Utf8Of(const fs::path& path) { return path.string(); }

SysError LastError() { return errno; }
SysError FolderError() { return EISDIR; }
SysError IoError() { return EIO; }
SysError DiskFullError() { return ENOSPC; }

std::uint32_t Win32Code(SysError err, const fs::path& path) { return platform::win32ErrorFromErrno(err, path); }

std::string MessageOf(SysError err, const fs::path& path) {
  const DWORD code = platform::win32ErrorFromErrno(err, path);
  std::string text = platform::utf16ToUtf8(platform::systemMessage(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || code == ERROR_GEN_FAILURE) text = std::strerror(err);
  return text;
}

std::string ReasonOf(SysError err) { return std::strerror(err); }

int OpenRegularFile(const fs::path& path, SysError& err) {
  // O_NONBLOCK keeps a named pipe from holding the call; it changes nothing for a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : (errno != 0 ? errno : EINVAL);
    ::close(fd);
    return -1;
  }
  return fd;
}

void Close(int fd) {
  if (fd >= 0) ::close(fd);
}

std::int64_t SizeOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::int64_t ReadSome(int fd, void* buffer, std::size_t n, SysError& err) {
  while (true) {
    const ssize_t got = ::read(fd, buffer, n);
    if (got >= 0) return got;
    if (errno != EINTR) {
      err = errno;
      return -1;
    }
  }
}

SysError WriteAll(int fd, const void* data, std::size_t size) {
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

std::int64_t RegularFileSize(const fs::path& path, SysError* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (err) *err = errno;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    if (err) *err = EISDIR;
    return -1;
  }
  return static_cast<std::int64_t>(st.st_size);
}

bool RandomBytes(void* buffer, std::size_t n) {
  return getrandom(buffer, n, 0) == static_cast<ssize_t>(n);
}

bool LocalTime(std::time_t t, std::tm& out) { return localtime_r(&t, &out) != nullptr; }
unsigned long ProcessId() { return static_cast<unsigned long>(::getpid()); }

// ---- Replacing a file safely ----

SysError CheckReplaceable(const fs::path& target, ReplaceTarget& out) {
  struct stat old {};
  out = {};
  if (::stat(target.c_str(), &old) != 0) return 0;
  if (S_ISDIR(old.st_mode)) return EISDIR;
  // The old file must be writable for us to replace it, as it would be for writing in place.
  if (::access(target.c_str(), W_OK) != 0) return errno;
  out.exists = true;
  out.mode = old.st_mode & 07777;
  return 0;
}

std::unique_ptr<TemporaryFile> TemporaryFile::Create(const std::function<fs::path()>& nextName,
                                                     const ReplaceTarget& replaced, SysError& err) {
  fs::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = nextName();
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0) {
      if (errno != EEXIST) break;
      continue;
    }
    // Held from here until renamed or removed, so that no other save takes it for a leftover.
    // Another save's cleaning may have taken it in the moment before: its lock is refused, or
    // the file is gone; it is that save's to remove, and this one starts again. A file system
    // without locks leaves the file unheld, which cleaning then leaves alone too.
    struct stat st {};
    const bool refused = ::flock(raw, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (refused || (::fstat(raw, &st) == 0 && st.st_nlink == 0)) {
      ::close(raw);
      raw = -1;
      errno = EEXIST;
    }
  }
  if (raw < 0) {
    err = errno;
    return nullptr;
  }
  std::unique_ptr<TemporaryFile> file(new TemporaryFile(raw, temp));
  if (replaced.exists && ::fchmod(raw, replaced.mode) != 0) {
    err = errno;
    file->Discard();
    return nullptr;
  }
  return file;
}

TemporaryFile::~TemporaryFile() {
  if (!done_) Discard();
  if (lockFd_ >= 0) ::close(lockFd_);
}

void TemporaryFile::Discard() {
  if (done_) return;
  done_ = true;
  ::unlink(path_.c_str());  // while still locked
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SysError TemporaryFile::Commit(const fs::path& target) {
  const auto fail = [this](int err) {
    Discard();
    return err;
  };
  if (::fsync(fd_) != 0) return fail(errno);
  // A second descriptor keeps the lock past closing fd_, whose close reports a delayed write
  // error.
  lockFd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) return fail(errno);
  if (::rename(path_.c_str(), target.c_str()) != 0) return fail(errno);
  done_ = true;

  // The rename itself reaches the disk with the folder; a failure here loses nothing.
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return 0;
}

// The lock is taken without waiting and kept until the file is gone, so a writer that created
// the file a moment ago and has not locked it yet finds its lock refused or its file unlinked,
// and starts again.
bool RemoveIfUnheld(const fs::path& file) {
  // NFS takes an exclusive flock only on a descriptor open for writing; a read-only one does
  // elsewhere (a file whose mode forbids writing).
  int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat opened {}, now {};
  bool removed = false;
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&  // else a save under way
      // Still the file that was locked, not one put in its place meanwhile.
      ::lstat(file.c_str(), &now) == 0 && now.st_ino == opened.st_ino && now.st_dev == opened.st_dev) {
    removed = ::unlink(file.c_str()) == 0;
  }
  ::close(fd);
  return removed;
}

int CreateUnnamedTemporary(const std::string& name, std::string& shown, SysError& err) {
  // Unlinked from the start where the file system allows it: nothing to clean after a crash.
  int fd = ::open(name.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    shown = name + " (unnamed file)";
    return fd;
  }
  // Elsewhere a named file, removed at once: only a crash in between could leave it.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string file = name + ".bidhaven-package-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::unlink(file.c_str());
      shown = file;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  err = errno;
  return -1;
}

// ---- The log ----

FolderLock::FolderLock(const fs::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    error_ = errno;
    return;
  }
  while (::flock(dir, LOCK_EX) != 0 && errno == EINTR) {
  }
  handle_ = dir;
}

FolderLock::~FolderLock() {
  if (handle_ < 0) return;
  const int dir = static_cast<int>(handle_);
  ::flock(dir, LOCK_UN);
  ::close(dir);
}

namespace {

// Removes the part of a record that went in; should even that fail, the next record ends
// the torn line before it starts.
void cutBack(int fd, off_t length) {
  while (::ftruncate(fd, length) != 0 && errno == EINTR) {
  }
}

}  // namespace

SysError AppendWhole(const fs::path& path, const char* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  // Only writers holding the folder's lock append, so the end found now is where this
  // record begins.
  struct stat st {};
  off_t start = 0;
  if (::fstat(fd, &st) == 0) start = st.st_size;
  char last = '\n';
  if (start > 0 && ::pread(fd, &last, 1, start - 1) == 1 && last != '\n') {
    static constexpr char kLineEnd[] = "\r\n";
    if (const SysError err = WriteAll(fd, kLineEnd, 2); err != 0) {
      cutBack(fd, start);
      ::close(fd);
      return err;
    }
    start += 2;
  }
  const SysError err = WriteAll(fd, data, size);
  if (err != 0) cutBack(fd, start);
  ::close(fd);
  return err;
}

}  // namespace Kel::Bidhaven::WebPagePlugin::fileops
