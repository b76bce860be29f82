// What the archive writer needs of the operating system (Linux): positional file I/O for
// FileOutput, the huge-page hint, local time.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "Compression/ZipErrors.h"
#include "Compression/ZipFormat.h"
#include "Compression/ZipStream.h"

namespace Kel::Bidhaven::Compression {

namespace detail {

void AdviseHugePages(void* p, std::size_t n) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
  if (n < 2 * kHugePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  // Rounds inward to 2 MiB boundaries, so the hint never reaches memory outside the buffer. A 5
  // MiB buffer starting at 3 MiB is marked from 4 to 8 MiB.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + n) & ~(kHugePage - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

bool LocalTime(std::time_t t, std::tm& out) { return localtime_r(&t, &out) != nullptr; }

}  // namespace detail

// Loops because pwrite may take only part of the bytes; span and offset advance together. The
// descriptor's own file position is neither used nor moved. After a throw, bytes from earlier
// rounds remain in the file.
void FileOutput::Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so it is reported as a full disk. The code is copied before
      // building the message can change errno.
      const int err = n < 0 ? errno : ENOSPC;
      if (err == ENOSPC || err == EDQUOT) {
        throw ZipIoError("the disk is full: the archive could not be written to " + shown_ + " (" +
                         std::strerror(err) + ")");
      }
      throw ZipIoError("the archive could not be written to " + shown_ + " (" + std::strerror(err) + ")");
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

void FileOutput::ReadBack(std::uint64_t offset, std::span<std::uint8_t> into) {
  while (!into.empty()) {
    const ssize_t n = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Here 0 means end of file before the span was filled, so a short file throws instead of
    // leaving the tail of the buffer unset.
    if (n <= 0) {
      throw ZipIoError("the archive could not be read back from " + shown_ + " (" +
                       (n < 0 ? std::strerror(errno) : "it is shorter than written") + ")");
    }
    into = into.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

}  // namespace Kel::Bidhaven::Compression
