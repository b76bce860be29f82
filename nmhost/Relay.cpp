#include "nmhost/Relay.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

extern char** environ;

namespace nmhost {

namespace {

// Copies until the source ends or the destination is gone; false when the destination failed.
bool copy(int from, int to) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    if (!writeAll(to, buffer, static_cast<size_t>(n))) return false;
  }
}

}  // namespace

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool isPageProcess() {
  const char* v = std::getenv(kPageProcessVariable);
  return v && std::strcmp(v, "1") == 0;
}

void relayToPageProcess(char** argv, int out) {
  int toPage[2], fromPage[2];
  if (pipe2(toPage, O_CLOEXEC) != 0 || pipe2(fromPage, O_CLOEXEC) != 0) {
    std::cerr << "nmhost: cannot make the page process's pipes: " << std::strerror(errno) << "\n";
    _exit(1);
  }
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, toPage[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&files, fromPage[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own: neither the browser's signal to this process nor one to its group
  // reaches the page process.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  setenv(kPageProcessVariable, "1", 1);
  pid_t page = 0;
  const int spawned = posix_spawn(&page, "/proc/self/exe", &files, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  close(toPage[0]);
  close(fromPage[1]);
  if (spawned != 0) {
    std::cerr << "nmhost: cannot start the page process: " << std::strerror(spawned) << "\n";
    _exit(1);
  }
  // The page's replies to the browser. Their end is the page process's end, and this one's.
  std::thread([page, from = fromPage[0], out] {
    copy(from, out);
    int status = 0;
    while (waitpid(page, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }).detach();
  // A failed write means the page process has gone: its status follows from the thread above.
  if (!copy(STDIN_FILENO, toPage[1])) pause();
  // The input ended: the page process sees the end of its own and finishes alone; nothing it
  // writes from here on has a reader.
  _exit(0);
}

}  // namespace nmhost
