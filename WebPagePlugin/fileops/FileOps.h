// The few file-system calls the helper's own files need (the log, drafts, attachments, the
// package's temporary files), over POSIX on Linux (FileOps.cpp) and over kernel32 on Windows
// (windows/FileOps.cpp); the rest of those sources is the same on both.
//
// Descriptors are POSIX ones on Linux and the C runtime's on Windows, which the ZIP writer's
// FileOutput takes too. A failure is the system's own error number (SysError): errno on Linux,
// the Win32 error code on Windows; 0 is none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Kel::Bidhaven::WebPagePlugin::fileops {

namespace fs = std::filesystem;

using SysError = int;

// Paths from and to UTF-8, whatever the platform's narrow encoding (Windows' is the ANSI code
// page, which cannot hold every name).
fs::path PathFromUtf8(std::string_view utf8);
std::string Utf8Of(const fs::path& path);

// The error of the last failed call of this thread (errno, GetLastError).
SysError LastError();
// What a folder opened as a file, a failed read back and a full disk fail with.
SysError FolderError();
SysError IoError();
SysError DiskFullError();

// The Win32 error code of an error (on Linux translated from errno, the path telling a missing
// file from a missing folder) and its text as the system words it, without a line break.
std::uint32_t Win32Code(SysError err, const fs::path& path = {});
std::string MessageOf(SysError err, const fs::path& path = {});
// The error's text as the C library words it on Linux (strerror), as MessageOf on Windows.
std::string ReasonOf(SysError err);

// ---- Descriptors ----

// Opens a regular file for reading; -1 with `err` set otherwise (a folder: FolderError()).
// A named pipe does not hold the call.
int OpenRegularFile(const fs::path& path, SysError& err);
void Close(int fd);
// The size of an open regular file; -1 when it cannot be told.
std::int64_t SizeOf(int fd);
// Reads up to `n` bytes: how many came (0 at the end), or -1 with `err` set.
std::int64_t ReadSome(int fd, void* buffer, std::size_t n, SysError& err);
// Writes all `n` bytes; 0 or the error.
SysError WriteAll(int fd, const void* data, std::size_t n);

// The length of the regular file at `path`, or -1 (with *err set when given: FolderError()
// for anything but a regular file) when there is none or it cannot be examined.
std::int64_t RegularFileSize(const fs::path& path, SysError* err = nullptr);

// Random bytes from the system; false when it has none to give.
bool RandomBytes(void* buffer, std::size_t n);

// The local time of `t` by the system's zone.
bool LocalTime(std::time_t t, std::tm& out);
unsigned long ProcessId();

// ---- Replacing a file safely ----

// What a replacement needs to know of the file it replaces.
struct ReplaceTarget {
  bool exists = false;
  unsigned mode = 0;  // permission bits (Linux)
};
// Whether the file at `target` may be replaced: 0 (and what is there now in `out`), or the
// error to fail with: a folder, or a file we may not write.
SysError CheckReplaceable(const fs::path& target, ReplaceTarget& out);

// A temporary file beside the file it will replace, held by its writer so that no cleaning of
// another process takes it for a leftover (RemoveIfUnheld), until it is put in place or removed.
class TemporaryFile {
 public:
  // A new file at the first of `nextName()`'s paths that is free (it is asked again on a
  // clash), with the replaced file's permission bits; null with `err` set when none could be
  // made.
  static std::unique_ptr<TemporaryFile> Create(const std::function<fs::path()>& nextName,
                                               const ReplaceTarget& replaced, SysError& err);
  ~TemporaryFile();  // removes the file unless it was put in place
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int Fd() const { return fd_; }
  // Flushes the content to the disk and puts the file in `target`'s place in one step; 0, or
  // the error with the temporary file removed and `target` as it was.
  SysError Commit(const fs::path& target);
  // Removes the file now.
  void Discard();

 private:
  TemporaryFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  int lockFd_ = -1;  // Linux: keeps the lock past closing fd_
  fs::path path_;
  bool done_ = false;
};

// Removes a temporary file that no live writer holds; false when one does, or it is not a
// plain file, or it is gone.
bool RemoveIfUnheld(const fs::path& file);

// A new temporary file in `folder` (UTF-8, ending with its separator) that goes with its
// descriptor or with the process, for reading and writing; -1 with `err` set otherwise.
// `shown` names it for messages.
int CreateUnnamedTemporary(const std::string& folder, std::string& shown, SysError& err);

// ---- The log ----

// The lock of a log folder, shared with every process writing there; held until destroyed.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // 0 when held, else why not.
  SysError Error() const { return error_; }

 private:
  SysError error_ = 0;
  std::intptr_t handle_ = -1;
};

// Appends `data` whole to `file` (made when missing) under the folder's lock: a line left
// unfinished by a writer that died is ended first, and a write that stops short is cut back,
// so nothing of it stays. 0 or the error.
SysError AppendWhole(const fs::path& file, const char* data, std::size_t size);

}  // namespace Kel::Bidhaven::WebPagePlugin::fileops
