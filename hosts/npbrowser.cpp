// npbrowser: runs one page in the headless NPAPI browser and says how it ended.
//   npbrowser [--timeout SECONDS] [--cacert FILE] ADDRESS
// Prints the page's console; exit status 0 closed (window.close()), 1 failed, 2 timed out,
// 3 usage.
#include "hosts/BrowserMain.h"
#include "hosts/NpapiBrowser.h"

int main(int argc, char** argv) {
  return hosts::browserMain(argc, argv, {"npbrowser", hosts::npapi::runNpapiPage, /*endHungPage=*/true});
}
