// What the archive writer needs of the operating system (Windows): positional file I/O for
// FileOutput on the file behind a C runtime descriptor, local time by the system's zone.
#include <windows.h>
#include <io.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "Compression/ZipErrors.h"
#include "Compression/ZipFormat.h"
#include "Compression/ZipStream.h"

namespace Kel::Bidhaven::Compression {

namespace detail {

// Large pages need a privilege an ordinary process lacks: the buffer is used as it is.
void AdviseHugePages(void*, std::size_t) {}

bool LocalTime(std::time_t t, std::tm& out) {
  const __time64_t t64 = t;
  return _localtime64_s(&out, &t64) == 0;
}

}  // namespace detail

namespace {

// The system's own text for an error code, without the trailing line break.
std::string SystemMessage(DWORD code) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n != 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message;
}

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

constexpr DWORD kMaxPiece = 1u << 30;

}  // namespace

void FileOutput::Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const HANDLE file = HandleOf(fd_);
  while (!bytes.empty()) {
    OVERLAPPED at = At(offset);
    DWORD written = 0;
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxPiece));
    if (file == INVALID_HANDLE_VALUE || !WriteFile(file, bytes.data(), piece, &written, &at) || written == 0) {
      const DWORD err = file == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : GetLastError();
      if (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL) {
        throw ZipIoError("the disk is full: the archive could not be written to " + shown_ + " (" +
                         SystemMessage(err) + ")");
      }
      throw ZipIoError("the archive could not be written to " + shown_ + " (" + SystemMessage(err) + ")");
    }
    bytes = bytes.subspan(written);
    offset += written;
  }
}

void FileOutput::ReadBack(std::uint64_t offset, std::span<std::uint8_t> into) {
  const HANDLE file = HandleOf(fd_);
  while (!into.empty()) {
    OVERLAPPED at = At(offset);
    DWORD read = 0;
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(into.size(), kMaxPiece));
    const bool ok = file != INVALID_HANDLE_VALUE && ReadFile(file, into.data(), piece, &read, &at);
    if (!ok || read == 0) {
      const DWORD err = file == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : GetLastError();
      throw ZipIoError("the archive could not be read back from " + shown_ + " (" +
                       (ok || err == ERROR_HANDLE_EOF ? std::string("it is shorter than written") : SystemMessage(err)) +
                       ")");
    }
    into = into.subspan(read);
    offset += read;
  }
}

}  // namespace Kel::Bidhaven::Compression
