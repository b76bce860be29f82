// The helper's file calls over kernel32 (see FileOps.h). Descriptors are the C runtime's over
// the files' handles; names are UTF-16 throughout.
//
// What flock does on Linux, share modes do here: a file held open without FILE_SHARE_DELETE
// cannot be deleted or renamed by anyone else, so a live save's temporary file is safe from
// cleaning while a killed save's (its handle closed by the system) is not.
#include "WebPagePlugin/fileops/FileOps.h"

#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <algorithm>
#include <vector>

#include "platform/win/text.h"

namespace Kel::Bidhaven::WebPagePlugin::fileops {

namespace {

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// A descriptor over a handle, which it then owns; -1 (the handle closed) when none is left.
int descriptorOf(HANDLE h, int flags, SysError& err) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    CloseHandle(h);
    err = ERROR_TOO_MANY_OPEN_FILES;
  }
  return fd;
}

OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

constexpr DWORD kMaxPiece = 1u << 30;

// "\??\C:\a\b" for "C:\a\b", "\??\UNC\server\share\b" for "\\server\share\b".
std::wstring ntPath(const fs::path& path) {
  std::error_code ec;
  std::wstring full = fs::absolute(path, ec).native();
  if (ec) full = path.native();
  std::replace(full.begin(), full.end(), L'/', L'\\');
  if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\??\\", 0) == 0) return L"\\??\\" + full.substr(4);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

bool setDeleteOnClose(HANDLE h) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

}  // namespace

fs::path PathFromUtf8(std::string_view utf8) { return fs::path(platform::utf8ToUtf16(utf8)); }
std::string Utf8Of(const fs::path& path) { return platform::utf16ToUtf8(path.native()); }

SysError LastError() { return static_cast<SysError>(GetLastError()); }
SysError FolderError() { return ERROR_ACCESS_DENIED; }
SysError IoError() { return ERROR_READ_FAULT; }
SysError DiskFullError() { return ERROR_DISK_FULL; }

std::uint32_t Win32Code(SysError err, const fs::path&) { return static_cast<std::uint32_t>(err); }

std::string MessageOf(SysError err, const fs::path&) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n != 0 && text != nullptr ? platform::utf16ToUtf8(std::wstring_view(text, n))
                                                  : "error " + std::to_string(static_cast<DWORD>(err));
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message;
}

std::string ReasonOf(SysError err) { return MessageOf(err); }

int OpenRegularFile(const fs::path& path, SysError& err) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    err = FolderError();
    return -1;
  }
  // Others may go on writing, renaming or deleting it while we read, as on Linux.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = LastError();
    return -1;
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {  // a pipe or a device
    CloseHandle(h);
    err = FolderError();
    return -1;
  }
  return descriptorOf(h, _O_RDONLY, err);
}

void Close(int fd) {
  if (fd >= 0) _close(fd);
}

std::int64_t SizeOf(int fd) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handleOf(fd), &size)) return -1;
  return size.QuadPart;
}

std::int64_t ReadSome(int fd, void* buffer, std::size_t n, SysError& err) {
  DWORD got = 0;
  if (!ReadFile(handleOf(fd), buffer, static_cast<DWORD>(std::min<std::size_t>(n, kMaxPiece)), &got, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF || GetLastError() == ERROR_BROKEN_PIPE) return 0;
    err = LastError();
    return -1;
  }
  return got;
}

SysError WriteAll(int fd, const void* data, std::size_t size) {
  const HANDLE h = handleOf(fd);
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(h, p, static_cast<DWORD>(std::min<std::size_t>(size, kMaxPiece)), &written, nullptr)) return LastError();
    if (written == 0) return DiskFullError();
    p += written;
    size -= written;
  }
  return 0;
}

std::int64_t RegularFileSize(const fs::path& path, SysError* err) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    if (err) *err = LastError();
    return -1;
  }
  if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    if (err) *err = FolderError();
    return -1;
  }
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

bool RandomBytes(void* buffer, std::size_t n) {
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), static_cast<ULONG>(n),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

bool LocalTime(std::time_t t, std::tm& out) {
  const __time64_t t64 = t;
  return _localtime64_s(&out, &t64) == 0;
}

unsigned long ProcessId() { return GetCurrentProcessId(); }

// ---- Replacing a file safely ----

SysError CheckReplaceable(const fs::path& target, ReplaceTarget& out) {
  out = {};
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;  // nothing there (or the folder fails the create)
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ERROR_ACCESS_DENIED;
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return ERROR_ACCESS_DENIED;
  // The old file must be writable for us to replace it, as it would be for writing in place:
  // its access rights, and no other program holding it against writers.
  HANDLE h = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  CloseHandle(h);
  out.exists = true;
  return 0;
}

std::unique_ptr<TemporaryFile> TemporaryFile::Create(const std::function<fs::path()>& nextName,
                                                     const ReplaceTarget&, SysError& err) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path temp = nextName();
    // DELETE access to rename it by its handle; no FILE_SHARE_DELETE, so that nobody else can
    // delete or rename it while it is ours.
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      err = LastError();
      if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
      return nullptr;
    }
    const int fd = descriptorOf(h, _O_WRONLY, err);
    if (fd < 0) {
      DeleteFileW(temp.c_str());
      return nullptr;
    }
    return std::unique_ptr<TemporaryFile>(new TemporaryFile(fd, std::move(temp)));
  }
  return nullptr;
}

TemporaryFile::~TemporaryFile() {
  if (!done_) Discard();
}

void TemporaryFile::Discard() {
  if (done_) return;
  done_ = true;
  if (fd_ >= 0) {
    const bool marked = setDeleteOnClose(handleOf(fd_));
    _close(fd_);
    fd_ = -1;
    if (marked) return;
  }
  DeleteFileW(path_.c_str());
}

SysError TemporaryFile::Commit(const fs::path& target) {
  const HANDLE h = handleOf(fd_);
  if (!FlushFileBuffers(h)) {
    const SysError err = LastError();
    Discard();
    return err;
  }
  // Renamed through its own handle, so it is ours until it is the target. The call takes the
  // system's own form of a full path ("\??\C:\..."; Wine reads a bare name by the current
  // folder).
  const std::wstring name = ntPath(target);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + (name.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->FileName);
  if (!SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size()))) {
    const SysError err = LastError();
    Discard();
    return err;
  }
  done_ = true;
  _close(fd_);
  fd_ = -1;
  return 0;
}

bool RemoveIfUnheld(const fs::path& file) {
  const DWORD attributes = GetFileAttributesW(file.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
    return false;
  // Refused (a sharing violation) while its writer holds it open.
  return DeleteFileW(file.c_str()) != 0;
}

int CreateUnnamedTemporary(const std::string& folder, std::string& shown, SysError& err) {
  // Deleted by the system when its last handle closes, also when the process is killed.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name =
        folder + ".bidhaven-package-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt);
    HANDLE h = CreateFileW(platform::utf8ToUtf16(name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      err = LastError();
      if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
      return -1;
    }
    shown = name;
    return descriptorOf(h, _O_RDWR, err);
  }
  return -1;
}

// ---- The log ----

// A folder cannot be locked like a file here: the lock is a mutex of the session named after
// the folder (its full path in lower case, as the file system compares names), which the
// system hands on when a holder dies.
FolderLock::FolderLock(const fs::path& folder) {
  std::error_code ec;
  std::wstring key = fs::absolute(folder, ec).lexically_normal().native();
  if (ec) key = folder.native();
  while (key.size() > 3 && (key.back() == L'\\' || key.back() == L'/')) key.pop_back();
  std::replace(key.begin(), key.end(), L'/', L'\\');
  if (!key.empty()) CharLowerBuffW(key.data(), static_cast<DWORD>(key.size()));
  // Mutex names hold no backslash and are limited in length: the path's FNV-1a hash names it.
  std::uint64_t hash = 14695981039346656037ull;
  for (wchar_t c : key) {
    hash ^= static_cast<std::uint16_t>(c);
    hash *= 1099511628211ull;
  }
  wchar_t name[64];
  swprintf(name, 64, L"Local\\Kel.Bidhaven.log.%016llx", static_cast<unsigned long long>(hash));
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) {
    error_ = LastError();
    return;
  }
  const DWORD waited = WaitForSingleObject(mutex, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {  // abandoned: its holder died
    error_ = LastError();
    CloseHandle(mutex);
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(mutex);
}

FolderLock::~FolderLock() {
  if (handle_ == -1) return;
  const HANDLE mutex = reinterpret_cast<HANDLE>(handle_);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

namespace {

SysError writeAt(HANDLE h, std::uint64_t offset, const char* data, std::size_t size) {
  while (size > 0) {
    OVERLAPPED o = at(offset);
    DWORD written = 0;
    if (!WriteFile(h, data, static_cast<DWORD>(std::min<std::size_t>(size, kMaxPiece)), &written, &o)) return LastError();
    if (written == 0) return DiskFullError();
    data += written;
    size -= written;
    offset += written;
  }
  return 0;
}

// Removes the part of a record that went in; should even that fail, the next record ends
// the torn line before it starts.
void cutBack(HANDLE h, std::uint64_t length) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(length);
  if (SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) SetEndOfFile(h);
}

}  // namespace

SysError AppendWhole(const fs::path& path, const char* data, std::size_t size) {
  // Shared for deleting too: another process archives (renames) the log under the lock.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  // Only writers holding the folder's lock append, so the end found now is where this
  // record begins.
  LARGE_INTEGER size0{};
  std::uint64_t start = GetFileSizeEx(h, &size0) ? static_cast<std::uint64_t>(size0.QuadPart) : 0;
  char last = '\n';
  DWORD got = 0;
  OVERLAPPED o = at(start - 1);
  if (start > 0 && ReadFile(h, &last, 1, &got, &o) && got == 1 && last != '\n') {
    if (const SysError err = writeAt(h, start, "\r\n", 2); err != 0) {
      cutBack(h, start);
      CloseHandle(h);
      return err;
    }
    start += 2;
  }
  const SysError err = writeAt(h, start, data, size);
  if (err != 0) cutBack(h, start);
  CloseHandle(h);
  return err;
}

}  // namespace Kel::Bidhaven::WebPagePlugin::fileops
