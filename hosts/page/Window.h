// The page's globals: window (and self), location, document, console, alert, the timers and
// close, as hosts/PageCore.h lists them.
#pragma once

#include "hosts/PageCore.h"

namespace hosts {

// Defines the globals in the page's started engine.
void installWindow(Page& page);

}  // namespace hosts
