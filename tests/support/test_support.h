// Helpers shared by every test executable.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// The private machine root of this test process (also exported as BIDHAVEN_ROOT).
const std::filesystem::path& root();

// A fresh, empty directory below the root.
std::filesystem::path freshDir(const std::string& hint = "d");

// Reads or writes a whole file as bytes.
std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& bytes);

// Writes the helper component's deployment settings in this root's settings folder (what an
// administrator edits; it overrides the default beside the library): the tender site's domain
// and the loopback ports whose pages may use the helper ("" lists none).
void writeHelperSettings(const std::string& loopbackPorts, const std::string& trustedDomain = "bidhaven.example");

// Runs a shell command, returns its exit status and captures stdout (+stderr when asked).
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult run(const std::string& command, bool mergeStderr = true);

// Starts a server program that prints "PORT <n>" as its first line once it listens, with a
// pipe as its standard input (closing `stdinFd` tells it to end). Throws, naming `what`, when
// it cannot start or its first line is anything else.
struct StartedServer {
  pid_t pid = -1;
  int stdinFd = -1;
  int port = 0;
};
StartedServer startServer(std::vector<std::string> args, const std::string& what);

// A parameterised case's name for test listings, from a text that describes it: letters and
// digits stay, every other run of characters becomes one underscore (all a name may hold).
std::string caseName(const std::string& text);
std::string caseName(const std::u16string& text);  // characters beyond ASCII count as others

}  // namespace testsupport
