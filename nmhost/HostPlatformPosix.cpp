#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "nmhost/HostPlatform.h"
#include "platform/com/creation.h"
#include "platform/win/messages.h"

namespace nmhost {

namespace {
DWORD g_pageThread = 0;
}

int takeBrowserChannel() {
  const int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (out < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return -1;
  signal(SIGPIPE, SIG_IGN);
  return out;
}

void closeBrowserChannel(int fd) { close(fd); }

size_t readInput(char* buffer, size_t n) {
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buffer, n);
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? static_cast<size_t>(got) : 0;
  }
}

void tuneHeap() {
  // By default each such buffer is mapped afresh and given back, and touching its new pages
  // cost four times the work itself; kept, the next call's buffers reuse them. What stays is at
  // most the trim threshold of freed memory.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

void openPageWork() { g_pageThread = GetCurrentThreadId(); }
void postPageWork(std::function<void()> work) { platform::win::postWork(g_pageThread, std::move(work)); }
void closePageWork() {}

size_t threadCount() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

bool helperBusy() { return platform::com::busyServerCount() > 0; }

}  // namespace nmhost
