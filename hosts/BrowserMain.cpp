// The browser programs' shared front end: the command line, one page, its outcome.
#include "hosts/BrowserMain.h"

#ifdef _WIN32
#include <stdlib.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace hosts {

namespace {

// False when the command line is not NAME [--timeout SECONDS] [--cacert FILE] ADDRESS.
bool parseArguments(int argc, char** argv, PageOptions& options) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--timeout") && i + 1 < argc) {
      // The value is in seconds and may carry a fraction: "1.5" becomes 1500 milliseconds.
      options.timeout = std::chrono::milliseconds(static_cast<long long>(std::atof(argv[++i]) * 1000));
    } else if (!std::strcmp(argv[i], "--cacert") && i + 1 < argc) {
      options.caFile = argv[++i];
    } else if (argv[i][0] != '-' && options.address.empty()) {
      options.address = argv[i];
    } else {
      // An unknown option, an option without its value or a second address ends here. Emptying the
      // address is what makes the return below report failure.
      options.address.clear();
      break;
    }
  }
  return !options.address.empty();
}

PageResult runWithWatchdog(const BrowserProgram& program, const PageOptions& options) {
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    // Counted from the start of the page: a timeout of 30 s ends the process after about 40 s,
    // which leaves the page's own timeout room to act first.
    auto limit = std::chrono::steady_clock::now() + options.timeout + std::chrono::seconds(10);
    while (!finished && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished) {
      std::cout << "The page timed out (a script never returned)" << std::endl;
      // The page thread is still inside the script, so nothing can be joined or unwound. _exit
      // flushes no streams, which is why the message above ends in std::endl.
      _exit(static_cast<int>(PageOutcome::TimedOut));
    }
  });
  PageResult result = program.runPage(options);
  // Must come before join, or the watchdog would wait out its limit and end the process.
  finished = true;
  watchdog.join();
  return result;
}

}  // namespace

int browserMain(int argc, char** argv, const BrowserProgram& program) {
  PageOptions options;
  options.echo = &std::cout;
  if (!parseArguments(argc, argv, options)) {
    std::cerr << "usage: " << program.name << " [--timeout SECONDS] [--cacert FILE] ADDRESS\n";
    return 3;
  }
  PageResult result = program.endHungPage ? runWithWatchdog(program, options) : program.runPage(options);
  std::cerr << program.name << ": page " << outcomeName(result.outcome) << '\n';
  return static_cast<int>(result.outcome);
}

}  // namespace hosts
