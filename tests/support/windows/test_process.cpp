// Child processes for tests on Windows: commands run through the command interpreter.
#include <windows.h>

#include <array>
#include <cstdio>

#include "test_support.h"

namespace testsupport {

RunResult run(const std::string& command, bool mergeStderr) {
  RunResult r;
  const std::string cmd = command + (mergeStderr ? " 2>&1" : "");
  FILE* f = _popen(cmd.c_str(), "rb");
  if (!f) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) r.output.append(buf.data(), n);
  r.status = _pclose(f);
  return r;
}

// startServer is not provided yet: no Windows test starts a server program so far.

}  // namespace testsupport
