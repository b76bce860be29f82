// The browser function table (NPNetscapeFuncs) that NP_Initialize hands to a plug-in. Calls
// that reach the page go through the page thread's Bridge; there are no streams, URL requests
// or drawing here.
#pragma once

#include "platform/npapi/npapi.h"

namespace hosts::npapi {

// Fills every entry of this browser's table (size and version included).
void fillBrowserFuncs(NPNetscapeFuncs& t);

}  // namespace hosts::npapi
