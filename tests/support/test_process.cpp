// Child processes for tests (POSIX).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <stdexcept>

#include "test_support.h"

// Passed to posix_spawnp so that a started server inherits this process's environment, including
// the BIDHAVEN_ROOT that main sets.
extern char** environ;

namespace testsupport {

RunResult run(const std::string& command, bool mergeStderr) {
  RunResult r;
  std::string cmd = command + (mergeStderr ? " 2>&1" : "");
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) r.output.append(buf.data(), n);
  int st = pclose(f);
  // pclose gives a wait status, not an exit code; if the shell was ended by a signal the result is
  // -1, as when popen fails.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

StartedServer startServer(std::vector<std::string> args, const std::string& what) {
  int in[2], out[2];
  // Without O_CLOEXEC the child would also inherit the write end of its own input, and closing
  // stdinFd would never give it end of file. The copies made by dup2 lose the flag, so descriptors
  // 0 and 1 survive.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  StartedServer started;
  const int rc = posix_spawnp(&started.pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // While this copy stayed open, the read loop below would never see end of file from a server
  // that dies silently.
  close(out[1]);
  started.stdinFd = in[1];
  if (rc != 0) {
    close(out[0]);
    close(started.stdinFd);
    throw std::runtime_error("cannot start the " + what);
  }
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (line.rfind("PORT ", 0) != 0) {
    // Closing its input tells a server that is still running to end; waitpid would otherwise
    // block.
    close(started.stdinFd);
    int st;
    waitpid(started.pid, &st, 0);
    throw std::runtime_error("the " + what + " did not start: " + line);
  }
  started.port = std::stoi(line.substr(5));
  return started;
}

}  // namespace testsupport
