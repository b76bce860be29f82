// npbrowser: runs one page in the headless NPAPI browser and says how it ended.
//   npbrowser [--timeout SECONDS] [--cacert FILE] ADDRESS
// Prints the page's console; exit status 0 closed (window.close()), 1 failed, 2 timed out,
// 3 usage.
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "hosts/NpapiBrowser.h"

int main(int argc, char** argv) {
  hosts::PageOptions options;
  options.echo = &std::cout;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--timeout") && i + 1 < argc) {
      options.timeout = std::chrono::milliseconds(static_cast<long long>(std::atof(argv[++i]) * 1000));
    } else if (!std::strcmp(argv[i], "--cacert") && i + 1 < argc) {
      options.caFile = argv[++i];
    } else if (argv[i][0] != '-' && options.address.empty()) {
      options.address = argv[i];
    } else {
      options.address.clear();
      break;
    }
  }
  if (options.address.empty()) {
    std::cerr << "usage: npbrowser [--timeout SECONDS] [--cacert FILE] ADDRESS\n";
    return 3;
  }
  hosts::PageResult result = hosts::npapi::runNpapiPage(options);
  std::cerr << "npbrowser: page " << hosts::outcomeName(result.outcome) << '\n';
  return static_cast<int>(result.outcome);
}
