// The NPAPI browser: the page core running a page with this browser's ElementHost.
#include "hosts/NpapiBrowser.h"

#include "hosts/npapi/Browser.h"

namespace hosts::npapi {

PageResult runNpapiPage(const PageOptions& options) {
  Browser browser;
  return runPage(options, &browser);
}

}  // namespace hosts::npapi
