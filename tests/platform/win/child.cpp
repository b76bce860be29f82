// Child program for the process tests. Writes "child-report.txt" in its working folder:
// its arguments, working folder, whether descriptor 77 is open, and BIDHAVEN_TEST_CHILD_ENV.
// Arguments: "--wait <fifo>" reads the fifo to its end first; "--exit <n>" ends with code n.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  int exitCode = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--wait") == 0) {
      std::ifstream fifo(argv[i + 1]);
      std::string ignored;
      while (std::getline(fifo, ignored)) {
      }
    } else if (std::strcmp(argv[i], "--exit") == 0) {
      exitCode = std::atoi(argv[i + 1]);
    }
  }
  bool fd77 = fcntl(77, F_GETFD) != -1;
  const char* env = std::getenv("BIDHAVEN_TEST_CHILD_ENV");
  std::ofstream out("child-report.txt");
  out << "argc=" << argc << "\n";
  for (int i = 0; i < argc; ++i) out << "argv" << i << "=" << argv[i] << "\n";
  out << "cwd=" << std::filesystem::current_path().string() << "\n";
  out << "fd77=" << (fd77 ? "open" : "closed") << "\n";
  out << "env=" << (env ? env : "(unset)") << "\n";
  out.close();
  return exitCode;
}
