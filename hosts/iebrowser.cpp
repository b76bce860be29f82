// iebrowser: runs one page in the headless Internet Explorer-like container and says how it ended.
//   iebrowser [--timeout SECONDS] [--cacert FILE] ADDRESS
// Prints the page's console; exit status 0 closed (window.close()), 1 failed, 2 timed out,
// 3 usage.
#include "hosts/BrowserMain.h"
#include "hosts/IeContainer.h"

int main(int argc, char** argv) {
  return hosts::browserMain(argc, argv, {"iebrowser", hosts::ie::runIePage});
}
