/*
 * Appends each debug string to the file named by an environment variable, which is looked up again
 * on every call; the wide entry point converts its text and goes through the narrow one.
 */
#include "platform/win/debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win/text.h"

void OutputDebugStringA(const char* text) {
  const char* path = std::getenv("BIDHAVEN_DEBUG_OUTPUT");
  if (!path || !*path || !text) return;
  std::string line = text;
  // An empty string still produces a line of its own.
  if (line.empty() || line.back() != '\n') line += '\n';
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line, so lines of several threads never interleave.
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

void OutputDebugStringW(const WCHAR* text) {
  if (!text) return;
  OutputDebugStringA(platform::utf16ToUtf8(platform::wideView(text)).c_str());
}
