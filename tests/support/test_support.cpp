#include "test_support.h"

#include <array>
#include <cctype>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

extern std::filesystem::path g_root;

const std::filesystem::path& root() { return g_root; }

void writeHelperSettings(const std::string& loopbackPorts, const std::string& trustedDomain) {
  const auto folder = g_root / "etc" / "bidhaven";
  std::filesystem::create_directories(folder);
  writeFile(folder / "Kel.Bidhaven.WebPagePlugin.settings",
            "TrustedDomain = " + trustedDomain + "\nLoopbackPorts = " + loopbackPorts + "\n");
}

std::filesystem::path freshDir(const std::string& hint) {
  static std::atomic<int> counter{0};
  auto p = g_root / "t" / (hint + "-" + std::to_string(counter++));
  std::filesystem::create_directories(p);
  return p;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

RunResult run(const std::string& command, bool mergeStderr) {
  RunResult r;
  std::string cmd = command + (mergeStderr ? " 2>&1" : "");
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) r.output.append(buf.data(), n);
  int st = pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string caseName(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += static_cast<char>(c);
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "empty" : out;
}

std::string caseName(const std::u16string& text) {
  std::string ascii;
  for (char16_t c : text) ascii += c < 0x80 ? static_cast<char>(c) : ' ';
  return caseName(ascii);
}

StartedServer startServer(std::vector<std::string> args, const std::string& what) {
  int in[2], out[2];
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
    close(started.stdinFd);
    int st;
    waitpid(started.pid, &st, 0);
    throw std::runtime_error("the " + what + " did not start: " + line);
  }
  started.port = std::stoi(line.substr(5));
  return started;
}

}  // namespace testsupport
