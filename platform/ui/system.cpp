// What the dialogs need of the system, on POSIX systems.
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/ui/internal.h"

namespace platform::ui::detail {

// Accepts a null pointer or zero length, so callers can pass an empty buffer's data.
// explicit_bzero is used because a plain memset before a free may be optimised away.
void wipe(void* p, size_t n) {
  if (p != nullptr && n > 0) explicit_bzero(p, n);
}

// The date is in UTC, so 0 gives "1970-01-01" in every time zone; a time whose year cannot be
// represented gives "?".
std::string formatDate(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return "?";
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return std::string(buf, n);
}

std::string environment(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Comparing sizes first gives strncasecmp a bound that holds for both views, which need not end in
// a NUL.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool readWholeFile(const std::string& path, std::string& out, const char* what, Failure& f) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    f = {ERROR_FILE_NOT_FOUND, std::string("cannot read the ") + what + " \"" + path + "\": " + std::strerror(errno)};
    return false;
  }
  struct stat st {};
  // The extra byte leaves room for the read that reports end of file: a 100-byte file gets 101, so
  // the buffer need not double first. Files reporting size 0 start at 4096 and grow.
  size_t cap = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
  out.assign(cap, '\0');
  size_t used = 0;
  while (true) {
    if (used == out.size()) {
      // Growing through a second string lets the old block be wiped before it is freed; resize
      // would release it with the contents still in it.
      std::string bigger(out.size() * 2, '\0');
      std::memcpy(bigger.data(), out.data(), used);
      wipe(out.data(), out.capacity());
      out.swap(bigger);
    }
    ssize_t n = read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      close(fd);
      f = {ERROR_CANTREAD, std::string("cannot read the ") + what + " \"" + path + "\": " + std::strerror(err)};
      return false;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  out.resize(used);
  return true;
}

bool appendToFile(const std::string& path, const std::string& text, std::string& reason) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  int err = errno;
  // A close error counts as a failed append, but it does not replace the reason for an earlier
  // write error.
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) reason = std::strerror(err);
  return ok;
}

}  // namespace platform::ui::detail
