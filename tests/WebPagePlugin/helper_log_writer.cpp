// Writes numbered Info records to a log folder from three threads, for the test of two
// processes sharing one log: helper_log_writer <folder> <tag> <count>.
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "WebPagePlugin/log/Logging.h"

using namespace Kel::Bidhaven::WebPagePlugin;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  LogSettings settings;
  settings.Folder = argv[1];
  settings.ArchiveAboveSize = 4096;
  settings.MaxArchiveFiles = 100000;
  if (!Logging::Install(settings)) return 3;
  const std::string tag = argv[2];
  const int count = std::atoi(argv[3]);
  Logger log("Kel.Bidhaven.WebPagePlugin.BidhavenHelper");
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < count; i += 3) log.Info(tag + " " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  return 0;
}
