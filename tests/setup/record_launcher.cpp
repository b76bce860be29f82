// Stands in for the installation launcher in the bootstrapper's tests: writes how it was
// started (arguments, working folder, open descriptors, its session) to
// $BIDHAVEN_ROOT/launcher-record.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* root = std::getenv("BIDHAVEN_ROOT");
  if (root == nullptr) return 2;
  std::string text = "argc=" + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) text += "arg=" + std::string(argv[i]) + "\n";
  char cwd[4096];
  text += "cwd=" + std::string(getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  // Descriptors open at start, without the one that lists them.
  DIR* d = opendir("/proc/self/fd");
  std::string fds;
  for (dirent* e = d ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(d)) continue;
    fds += std::string(fds.empty() ? "" : ",") + e->d_name;
  }
  if (d) closedir(d);
  text += "fds=" + fds + "\n";
  // A session of its own: started detached from the starter's terminal.
  text += std::string("ownSession=") + (getsid(0) == getpid() ? "yes" : "no") + "\n";
  std::string path = std::string(root) + "/launcher-record";
  std::string part = path + ".part";
  FILE* f = std::fopen(part.c_str(), "w");
  if (f == nullptr) return 3;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return std::rename(part.c_str(), path.c_str()) == 0 ? 0 : 4;
}
