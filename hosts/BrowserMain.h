// The browser programs' shared front end: each main only picks its browser.
//   NAME [--timeout SECONDS] [--cacert FILE] ADDRESS
// Runs one page, prints its console as it comes and, on standard error, how the page ended;
// exit status 0 closed (window.close()), 1 failed, 2 timed out, 3 usage.
#pragma once

#include "hosts/PageCore.h"

namespace hosts {

struct BrowserProgram {
  const char* name;                                // in the usage line and the closing note
  PageResult (*runPage)(const PageOptions& page);  // the browser
  // The script engine cannot interrupt a script that never returns; the timeout only acts
  // between scripts. When set, a page still busy well after it is out of time (10 s) ends
  // the process with the timed-out status.
  bool endHungPage = false;
};

int browserMain(int argc, char** argv, const BrowserProgram& program);

}  // namespace hosts
